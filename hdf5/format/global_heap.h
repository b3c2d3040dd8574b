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

class Hdf5File;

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

// Reads and parses the whole collection at `address`.
Result<GlobalHeapCollection> read_global_heap_object(const Storage& storage, uint64_t address,
                                                                        uint8_t length_size);

// The collection at `address` of an open file, read and parsed on its first use and shared after.
Result<std::shared_ptr<const GlobalHeapCollection>> global_heap_collection(const Hdf5File& file, uint64_t address);

// The bytes of one variable-length element: its length (a count of base elements) times `base_size`, the
// size of one base element (1 for strings), or the whole heap object when that is shorter. Absent: the
// value could not be resolved (the fault itself is dropped, callers report it in their own words);
// present and empty: a null or empty value.
std::optional<std::vector<uint8_t>> read_vlen_element(std::span<const uint8_t> element, const Storage& storage,
                                                      uint8_t offset_size, uint8_t length_size,
                                                      uint64_t base_size = 1);
// The same through the file's collection cache.
std::optional<std::vector<uint8_t>> read_vlen_element(std::span<const uint8_t> element, const Hdf5File& file,
                                                      uint64_t base_size = 1);

}  // namespace hdf5
