// Variable-length values of an open file: a stored element (a string or a sequence: its length in base
// elements and the global heap object that holds it) resolved through the file's collection cache, and the
// object references such a value may hold. The one reading of those bytes for every caller (attributes,
// netCDF-4 strings and DIMENSION_LIST alike), so that nothing outside this reader decodes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/file/file.h"

namespace hdf5 {

struct GlobalHeapCollection;
struct GlobalHeapObject;

// The heap object a stored element names, its collection held while this lives.
class VlenValue {
 public:
  // False where the collection holds no object of the element's index.
  bool found() const { return object_ != nullptr; }
  // The whole object's bytes; none when not found.
  std::span<const uint8_t> object() const;
  // The element's value: the object's first length × `base_size` bytes, or all of them when it is shorter.
  std::vector<uint8_t> value(uint64_t base_size = 1) const;

 private:
  friend class VlenElement;
  std::shared_ptr<const GlobalHeapCollection> collection_;
  const GlobalHeapObject* object_ = nullptr;
  uint32_t length_ = 0;
};

class VlenElement {
 public:
  // The fields of a stored element, 4 + offset size + 4 bytes; nothing when `element` is shorter. The
  // element refers to `file`, which must outlive it.
  static std::optional<VlenElement> parse(std::span<const uint8_t> element, const Hdf5File& file);
  // The bytes one stored element takes in `file`: 4 + offset size + 4.
  static uint64_t stored_size(const Hdf5File& file) { return uint64_t{file.offset_size()} + 8; }

  // The value's length in base elements, as stored.
  uint32_t length() const { return length_; }
  // The object's index in its collection: the low 16 bits of the stored index.
  uint16_t object_index() const { return static_cast<uint16_t>(stored_index_ & 0xFFFF); }
  // False for the undefined address: a value never written.
  bool has_collection() const;
  // A null value, which is read as empty without touching the file: no collection, or object index 0,
  // which names no object (the free space of a collection).
  bool is_null() const { return !has_collection() || object_index() == 0; }

  // The object the element names, its collection read on first use and kept by the file; a collection
  // that cannot be read fails with its error. An element without a collection finds nothing, reading
  // nothing.
  Result<VlenValue> resolve() const;

 private:
  const Hdf5File* file_ = nullptr;
  uint32_t length_ = 0;
  uint64_t collection_address_ = 0;
  uint32_t stored_index_ = 0;
};

// The bytes of one variable-length element through the file's collection cache: the value of length
// base elements of `base_size` bytes each (1 for strings), or the whole object when that is shorter.
// Absent: the value could not be resolved (the fault itself is dropped, callers report it in their own
// words); present and empty: a null or empty value.
std::optional<std::vector<uint8_t>> read_vlen_element(std::span<const uint8_t> element, const Hdf5File& file,
                                                      uint64_t base_size = 1);

// The object references (object header addresses, each as wide as the file's offsets) that `bytes` holds
// in order; a tail shorter than one reference is not read.
std::vector<uint64_t> object_references(std::span<const uint8_t> bytes, const Hdf5File& file);

}  // namespace hdf5
