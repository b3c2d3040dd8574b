#include "hdf5/file/file.h"

#include <algorithm>

namespace hdf5 {

namespace {

// The superblock is read with one read of at most this many bytes; every version fits.
constexpr uint64_t kSuperblockReadSize = 256;

}  // namespace

Result<std::shared_ptr<Hdf5File>> Hdf5File::open(const std::string& path, OpenOptions options) {
  ASSIGN_OR_RETURN(std::shared_ptr<FileStorage> raw, FileStorage::open(path));
  return open_storage(std::move(raw), std::move(options));
}

Result<std::shared_ptr<Hdf5File>> Hdf5File::open(common::Fd fd, OpenOptions options) {
  ASSIGN_OR_RETURN(std::shared_ptr<FileStorage> raw, FileStorage::from_fd(std::move(fd)));
  return open_storage(std::move(raw), std::move(options));
}

Result<std::shared_ptr<Hdf5File>> Hdf5File::open_storage(std::shared_ptr<FileStorage> raw, OpenOptions options) {
  ASSIGN_OR_RETURN(uint64_t at, find_signature(*raw));
  ASSIGN_OR_RETURN(ByteView bytes, raw->read_at(at, std::min(kSuperblockReadSize, raw->len() - at)));
  ASSIGN_OR_RETURN(Superblock sb, Superblock::parse(bytes.as_slice()));
  // Addresses in the file count from the superblock, which a user block puts behind its own bytes.
  std::shared_ptr<const Storage> storage = raw->with_base(at);

  const uint64_t slots = options.chunk_cache_slots == 0 ? kDefaultChunkCacheSlots : options.chunk_cache_slots;
  auto chunk_cache = std::make_shared<ChunkCache>(slots, options.chunk_cache_bytes);
  auto filters = std::make_shared<const FilterRegistry>(options.filters ? std::move(*options.filters)
                                                                        : FilterRegistry::built_in());
  return std::make_shared<Hdf5File>(Token{}, std::move(sb), std::move(storage), std::move(chunk_cache),
                                    std::move(filters));
}

}  // namespace hdf5
