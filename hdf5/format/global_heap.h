// Global heap collections ("GCOL"), which hold the values of variable-length strings and sequences and of
// object references, and the variable-length element that points into one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hdf5/base/address.h"
#include "hdf5/base/error.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct GlobalHeapObject {
  uint16_t index = 0;
  uint16_t reference_count = 0;
  std::vector<uint8_t> data;  // exactly the object's size, padding dropped
};

struct GlobalHeapCollection {
  std::vector<GlobalHeapObject> objects;  // file order; the first object of an index wins

  // The cursor is at the collection's first byte (its signature).
  static Result<GlobalHeapCollection> parse(ByteCursor& cur, uint8_t length_size);
  // The first object whose index is `index`, or null.
  const GlobalHeapObject* find(uint16_t index) const;
};

// The stored form of one variable-length element: the value's length in base elements, the collection's
// address and the object's index within it (its low 16 bits select the object).
struct VlenReference {
  uint32_t length = 0;
  uint64_t collection_address = 0;
  uint32_t object_index = 0;
};

// The fields of a stored variable-length element; absent when the element is too short.
std::optional<VlenReference> parse_vlen_reference(std::span<const uint8_t> element, uint8_t offset_size);

// The bytes of a value of `length` base elements of `base_size` bytes each, or the whole object when that
// is shorter.
std::vector<uint8_t> element_bytes(const GlobalHeapObject& obj, uint32_t length, uint64_t base_size);

// Reads and parses the whole collection at `address`.
Result<GlobalHeapCollection> read_global_heap_object(const Storage& storage, uint64_t address,
                                                                        uint8_t length_size);

// The bytes of one variable-length element: its length (a count of base elements) times `base_size`, the
// size of one base element (1 for strings), or the whole heap object when that is shorter. Absent: the
// value could not be resolved (the fault itself is dropped, callers report it in their own words);
// present and empty: a null or empty value.
std::optional<std::vector<uint8_t>> read_vlen_element(std::span<const uint8_t> element, const Storage& storage,
                                                      uint8_t offset_size, uint8_t length_size,
                                                      uint64_t base_size = 1);
// Reads of collections through an open file's cache (global_heap_collection, and read_vlen_element of a
// file) are declared with the file, in hdf5/file/file.h.

}  // namespace hdf5
