// The local heap ("HEAP") of an old-style group, which holds its member names, and the symbol table nodes
// ("SNOD") that list the members. Names are read from the file when asked for; nothing is held or cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/error.h"
#include "hdf5/base/storage.h"
#include "hdf5/format/superblock.h"

namespace hdf5 {

struct LocalHeap {
  uint64_t data_segment_size = 0;
  uint64_t free_list_offset = 0;
  uint64_t data_segment_address = 0;

  static Result<LocalHeap> read(const Storage& storage, uint64_t address, uint8_t offset_size,
                                                   uint8_t length_size);
  // The NUL-terminated name at `offset` in the data segment.
  Result<std::string> string_at(const Storage& storage, uint64_t offset) const;
};

struct SymbolTableNode {
  std::vector<SymbolTableEntry> entries;

  static Result<SymbolTableNode> read(const Storage& storage, uint64_t address, uint8_t offset_size,
                                      uint8_t length_size);
};

}  // namespace hdf5
