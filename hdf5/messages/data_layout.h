// The data layout message (type 8, versions 1 to 5): where a dataset's data lives, with the chunk-index
// parameters of chunked storage.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct ChunkIndexKind {
  // No default member initializers here: the variant below must see these as default-constructible
  // while the enclosing type is still incomplete; value-initialization zeroes them.
  struct SingleChunk {
    uint64_t filtered_size;  // both 0 when the one chunk is not filtered
    uint32_t filter_mask;
    bool operator==(const SingleChunk&) const = default;
  };
  struct Implicit {
    bool operator==(const Implicit&) const = default;
  };
  struct FixedArray {
    uint8_t page_bits;
    uint8_t field_width;
    bool operator==(const FixedArray&) const = default;
  };
  struct ExtensibleArray {
    uint8_t max_bits;
    uint8_t index_elements;
    uint8_t min_pointers;
    uint8_t min_elements;
    uint8_t field_width;
    bool operator==(const ExtensibleArray&) const = default;
  };
  struct BTreeV2 {
    bool operator==(const BTreeV2&) const = default;
  };
  // Layout versions 1 to 3.
  struct BTreeV1 {
    bool operator==(const BTreeV1&) const = default;
  };
  enum class Type : uint8_t { SingleChunk, Implicit, FixedArray, ExtensibleArray, BTreeV2, BTreeV1 };
  using Variant = std::variant<SingleChunk, Implicit, FixedArray, ExtensibleArray, BTreeV2, BTreeV1>;

  Variant value = SingleChunk{};

  Type type() const { return static_cast<Type>(value.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const ChunkIndexKind&) const = default;
};

struct DataLayout {
  struct Compact {
    std::vector<uint8_t> data;
    bool operator==(const Compact&) const = default;
  };
  struct Contiguous {
    uint64_t address = 0;  // the undefined address means never written
    uint64_t size = 0;
    bool operator==(const Contiguous&) const = default;
  };
  struct Chunked {
    std::vector<uint32_t> dims;  // chunk size per dimension (versions 4 and 5 keep the element size last)
    uint32_t element_size = 0;   // 0 when the layout does not state it separately
    ChunkIndexKind index;
    uint64_t address = 0;  // the chunk index; for a single chunk or implicit index the data itself
    // Layout versions 4 and 5: bit 0 set means chunks reaching past the dataset's edge are stored unfiltered.
    uint8_t flags = 0;
    bool operator==(const Chunked&) const = default;
  };
  using Variant = std::variant<Compact, Contiguous, Chunked>;

  Variant value;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  static Result<DataLayout> parse(ByteCursor& cursor, uint8_t offset_size, uint8_t length_size);

  bool operator==(const DataLayout&) const = default;
};

struct ChunkIndexParams {
  uint8_t flags = 0;
  std::vector<uint32_t> dims;
  ChunkIndexKind index;
  uint64_t address = 0;
};

// The chunked part of a layout of version 4 or 5, the cursor just past the class byte. Dimension sizes are
// read with their stated width plus `width_adjust` bytes.
Result<ChunkIndexParams> parse_chunk_index_params(ByteCursor& cursor, uint8_t offset_size, uint8_t length_size,
                                                  uint8_t version, unsigned width_adjust);

}  // namespace hdf5
