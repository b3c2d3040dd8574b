// The shared handle on an open HDF5 file: its superblock, the storage every read goes through and the
// filter registry, with the caches that groups and datasets of the file share behind it (file_caches.h, the
// reader's own); object headers are read through those caches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"
#include "hdf5/file/options.h"
#include "hdf5/filters/registry.h"
#include "hdf5/format/superblock.h"

namespace hdf5 {

namespace detail {
class ChunkCache;
struct FileCaches;
struct FileInside;
}  // namespace detail

struct ObjectHeader;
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
    size_t stream_count = 0;  // pinned chunks read as streams by their planned reads
  };
  ChunkCacheStats chunk_cache_stats() const;

  Hdf5File(Token, Superblock sb, std::shared_ptr<const Storage> st, std::shared_ptr<detail::ChunkCache> cc,
           std::shared_ptr<const FilterRegistry> fr);
  ~Hdf5File();

 private:
  // The file's metadata caches (headers, datasets by path, global heap collections, group links, the
  // blocks of fractal heaps) and its decoded-chunk cache, for the reader's own layers alone: they reach
  // them through detail::FileInside (file_caches.h).
  friend struct detail::FileInside;
  const std::unique_ptr<detail::FileCaches> caches_;
  // Keyed, filled and let go of by the dataset's chunk reads alone (dataset/detail/read_chunk.cpp).
  const std::shared_ptr<detail::ChunkCache> chunk_cache_;
};

}  // namespace hdf5
