// The fractal heap ("FRHP") of dense links and dense attributes: objects are fetched by heap ID, walking
// the doubling table through its indirect blocks ("FHIB") to the direct block that holds a managed object,
// or through the heap's huge-object B-tree to an object too large for the managed blocks. Every fetch walks
// from the root; where the blocks on its way come from is the caller's HeapBlockSource, or the storage.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/address.h"
#include "hdf5/base/error.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct FractalHeapBlock {
  uint64_t address = 0;  // the direct block's file address
  uint64_t start = 0;    // its first heap offset, counted from the start of the searched block
  uint64_t size = 0;     // its size in bytes
};

// Where a fetch takes the bytes of the heap's blocks from. Without one, a fetch reads from the storage only
// what it needs of each block on its way (an indirect block's signature and one entry, then the object);
// the open file keeps every block it has read whole (file/heap_block_cache.h), so that the objects of one
// listing, which share their blocks, do not read them again.
class HeapBlockSource {
 public:
  virtual ~HeapBlockSource() = default;
  // The `length` bytes of the file at `address`, read whole, or null when they are not to be had whole
  // (they run past the end of the file, or are more than the source holds): the fetch then reads the parts
  // it needs itself, as without a source, and fails as that read fails.
  virtual std::shared_ptr<const std::vector<uint8_t>> block(uint64_t address, uint64_t length) const = 0;
};

struct FractalHeap {
  uint16_t heap_id_length = 0;
  uint16_t filter_info_length = 0;  // non-zero: blocks and huge objects pass through I/O filters
  uint32_t max_managed_object_size = 0;
  uint64_t next_huge_object_id = 0;
  uint64_t huge_object_btree_address = 0;
  uint64_t free_space = 0;
  uint64_t free_space_manager_address = 0;
  uint64_t managed_space = 0;
  uint64_t allocated_managed_space = 0;
  uint64_t direct_block_iterator_offset = 0;
  uint64_t managed_object_count = 0;
  uint64_t huge_object_size = 0;
  uint64_t huge_object_count = 0;
  uint64_t tiny_object_size = 0;
  uint64_t tiny_object_count = 0;
  uint16_t table_width = 0;
  uint64_t starting_block_size = 0;
  uint64_t max_direct_block_size = 0;
  uint16_t max_heap_size_bits = 0;
  uint16_t starting_root_rows = 0;
  uint64_t root_block_address = 0;
  uint16_t root_rows = 0;  // 0: the root is a direct block
  uint8_t offset_size = 0;
  uint8_t length_size = 0;

  static Result<FractalHeap> read_header(const Storage& storage, uint64_t address,
                                                            uint8_t offset_size, uint8_t length_size);

  // The bytes of the object that `heap_id` names; the blocks on the way from `blocks` where given.
  Result<std::vector<uint8_t>> object(std::span<const uint8_t> heap_id, const Storage& storage,
                                      const HeapBlockSource* blocks = nullptr) const;

  // The direct block holding `offset` (counted from the start of the indirect block at `address`, which has
  // `rows` rows).
  Result<FractalHeapBlock> find_block(uint64_t address, uint64_t offset, const Storage& storage, uint16_t rows,
                                      const HeapBlockSource* blocks = nullptr) const;
};

}  // namespace hdf5
