// One message of an object header, decoded by its type number: the content of the types the reader uses
// and a raw copy of every other type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "hdf5/messages/attribute.h"
#include "hdf5/messages/data_layout.h"
#include "hdf5/messages/dataspace.h"
#include "hdf5/messages/datatype.h"
#include "hdf5/messages/fill_value.h"
#include "hdf5/messages/filter_pipeline.h"
#include "hdf5/messages/info.h"
#include "hdf5/messages/link.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

// Where a shared message really lives.
struct SharedMessageRef {
  struct Address {
    uint64_t address;  // the object header holding the message (no initializer: see ChunkIndexKind)
    bool operator==(const Address&) const = default;
  };
  struct HeapId {
    std::array<uint8_t, 8> id;  // the message's ID in the shared object header message heap
    bool operator==(const HeapId&) const = default;
  };
  std::variant<Address, HeapId> value = Address{};

  bool operator==(const SharedMessageRef&) const = default;
};

struct ExternalFileEntry {
  uint64_t name_offset = 0;  // of the file name in the local heap
  uint64_t file_offset = 0;  // byte offset in the external file
  uint64_t size = 0;
  bool operator==(const ExternalFileEntry&) const = default;
};

struct HeaderMessage {
  struct Nil {
    bool operator==(const Nil&) const = default;
  };
  struct FilterPipeline {
    std::vector<FilterDescriptor> filters;  // in pipeline order
    bool operator==(const FilterPipeline&) const = default;
  };
  struct SymbolTable {
    uint64_t btree_address = 0;
    uint64_t heap_address = 0;
    bool operator==(const SymbolTable&) const = default;
  };
  struct Continuation {
    uint64_t address = 0;
    uint64_t length = 0;
    bool operator==(const Continuation&) const = default;
  };
  struct ModificationTime {
    uint32_t seconds = 0;  // since the Unix epoch; 0 for the old form
    bool operator==(const ModificationTime&) const = default;
  };
  struct BTreeKValues {
    uint16_t indexed_storage_k = 0;
    bool operator==(const BTreeKValues&) const = default;
  };
  // Raw data kept in files named inside the input. The reader records them and never opens such a file.
  struct ExternalFiles {
    uint64_t heap_address = 0;
    std::vector<ExternalFileEntry> entries;
    bool operator==(const ExternalFiles&) const = default;
  };
  // A message stored elsewhere, until the header's shared messages are resolved.
  struct Shared {
    SharedMessageRef ref;
    bool operator==(const Shared&) const = default;
  };
  // Stands where a continuation message was that the header reader followed.
  struct ContinuationMarker {
    bool operator==(const ContinuationMarker&) const = default;
  };
  struct Comment {
    std::string text;
    bool operator==(const Comment&) const = default;
  };
  struct ReferenceCount {
    uint32_t count = 0;
    bool operator==(const ReferenceCount&) const = default;
  };
  struct Unknown {
    uint16_t type = 0;
    std::vector<uint8_t> data;
    bool operator==(const Unknown&) const = default;
  };

  enum class Kind : uint8_t {
    Nil, Dataspace, Datatype, FillValue, DataLayout, FilterPipeline, Attribute, AttributeInfo, Link, LinkInfo,
    GroupInfo, SymbolTable, Continuation, ModificationTime, BTreeKValues, ExternalFiles, Shared,
    ContinuationMarker, Comment, ReferenceCount, Unknown,
  };
  using Variant = std::variant<Nil, hdf5::Dataspace, hdf5::Datatype, hdf5::FillValue, hdf5::DataLayout,
                               FilterPipeline, hdf5::Attribute, hdf5::AttributeInfo, hdf5::Link, hdf5::LinkInfo,
                               hdf5::GroupInfo, SymbolTable, Continuation, ModificationTime, BTreeKValues,
                               ExternalFiles, Shared, ContinuationMarker, Comment, ReferenceCount, Unknown>;

  Variant value;

  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, HeaderMessage> && std::is_constructible_v<Variant, T>)
  HeaderMessage(T v) : value(std::move(v)) {}  // NOLINT: implicit from any of the variants

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // Decodes one body of `length` bytes; `cursor` covers exactly the body. Bytes after the decoded fields
  // are ignored.
  static Result<HeaderMessage> parse(uint16_t type, uint64_t length, ByteCursor& cursor, uint8_t offset_size,
                                     uint8_t length_size);

  bool operator==(const HeaderMessage&) const = default;
};

}  // namespace hdf5
