// The shared handle on an open HDF5 file: its superblock, the storage every read goes through, and the
// caches and filter registry that groups and datasets of the file share; object headers and global heap
// collections read through those caches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hdf5/file/chunk_cache.h"
#include "hdf5/file/dataset_cache.h"
#include "hdf5/filters/registry.h"
#include "hdf5/file/global_heap_cache.h"
#include "hdf5/file/header_cache.h"
#include "hdf5/file/link_cache.h"
#include "hdf5/format/global_heap.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"
#include "hdf5/format/superblock.h"

namespace hdf5 {

struct OpenOptions {
  // The caller's registry moves into the handle; without one the handle gets the built-in filters.
  std::optional<FilterRegistry> filters;
  uint64_t chunk_cache_bytes = kDefaultChunkCacheBytes;
  uint64_t chunk_cache_slots = kDefaultChunkCacheSlots;  // 0 also means the default
  // Told what the decoded-chunk cache holds at most (tests); none by default.
  std::shared_ptr<ChunkCacheWatch> chunk_cache_watch;
  // Told of every read the file's storage makes once the superblock is found (tests); none by default.
  std::shared_ptr<StorageWatch> storage_watch;
};

struct ObjectHeader;
namespace detail {
class HeapBlockCache;  // file/heap_block_cache.h
std::shared_ptr<const HeapBlockCache> new_heap_block_cache(std::shared_ptr<const Storage> storage);
}  // namespace detail
enum class ObjectKind : uint8_t { Dataset, Group };

class Hdf5File : public std::enable_shared_from_this<Hdf5File> {
  struct Token {};
  static Result<std::shared_ptr<Hdf5File>> open_storage(std::shared_ptr<FileStorage> raw, OpenOptions options);

 public:
  static Result<std::shared_ptr<Hdf5File>> open(const std::string& path, OpenOptions options = {});
  // The same over a descriptor the caller opened read-only; the handle owns it.
  static Result<std::shared_ptr<Hdf5File>> open(common::Fd fd, OpenOptions options = {});

  // Everything below is fixed after open; only the caches' contents change, each behind its own lock.
  const Superblock superblock;
  const std::shared_ptr<const Storage> storage;
  const std::shared_ptr<HeaderCache> header_cache;
  const std::shared_ptr<DatasetCache> dataset_cache;
  const std::shared_ptr<GlobalHeapCache> global_heap_cache;
  const std::shared_ptr<LinkCache> link_cache;
  const std::shared_ptr<const detail::HeapBlockCache> heap_blocks;
  const std::shared_ptr<const FilterRegistry> filters;

  uint8_t offset_size() const { return superblock.offset_size; }
  uint8_t length_size() const { return superblock.length_size; }
  uint64_t undefined_address() const { return hdf5::undefined_address(superblock.offset_size); }

  // The cached header at `address` with its shared messages resolved.
  Result<std::shared_ptr<const ObjectHeader>> object_header(uint64_t address) const;
  // Whether the object at `address` is a dataset or a group.
  Result<ObjectKind> object_kind(uint64_t address) const;

  // What the decoded-chunk cache holds now, and the bounds it was opened with.
  struct ChunkCacheStats {
    uint64_t slots = 0;
    uint64_t bytes_max = 0;
    uint64_t bytes_used = 0;
    size_t entry_count = 0;
    size_t pinned_count = 0;
    size_t held_count = 0;
  };
  ChunkCacheStats chunk_cache_stats() const;

  Hdf5File(Token, Superblock sb, std::shared_ptr<const Storage> st, std::shared_ptr<ChunkCache> cc,
           std::shared_ptr<const FilterRegistry> fr)
      : superblock(std::move(sb)),
        storage(std::move(st)),
        header_cache(std::make_shared<HeaderCache>()),
        dataset_cache(std::make_shared<DatasetCache>()),
        global_heap_cache(std::make_shared<GlobalHeapCache>(kGlobalHeapCacheBytes)),
        link_cache(std::make_shared<LinkCache>()),
        heap_blocks(detail::new_heap_block_cache(storage)),
        filters(std::move(fr)),
        chunk_cache_(std::move(cc)) {}

 private:
  // Keyed, filled and let go of by the dataset's chunk reads alone (dataset/read_chunk.cpp).
  friend class Dataset;
  const std::shared_ptr<ChunkCache> chunk_cache_;
};

// The collection at `address` of an open file, read and parsed on its first use and shared after.
Result<std::shared_ptr<const GlobalHeapCollection>> global_heap_collection(const Hdf5File& file, uint64_t address);

// The bytes of one variable-length element (read_vlen_element of format/global_heap.h) through the file's
// collection cache.
std::optional<std::vector<uint8_t>> read_vlen_element(std::span<const uint8_t> element, const Hdf5File& file,
                                                      uint64_t base_size = 1);

}  // namespace hdf5
