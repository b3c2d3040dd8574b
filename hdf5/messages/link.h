// The link message (type 6), also the record of dense link storage in fractal heaps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct LinkTarget {
  struct Hard {
    uint64_t address;  // the object header (value-initialized: see ChunkIndexKind)
    bool operator==(const Hard&) const = default;
  };
  struct Soft {
    std::string path;
    bool operator==(const Soft&) const = default;
  };
  struct External {
    std::string file_name;
    std::string object_path;
    bool operator==(const External&) const = default;
  };
  using Variant = std::variant<Hard, Soft, External>;

  Variant value = Hard{};

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const LinkTarget&) const = default;
};

struct Link {
  std::string name;
  std::optional<uint64_t> creation_order;
  LinkTarget target;

  // Decodes a body of L bytes; the cursor ends L bytes past its start.
  static Result<Link> parse(ByteCursor& cursor, uint8_t offset_size, uint64_t length);

  bool operator==(const Link&) const = default;
};

}  // namespace hdf5
