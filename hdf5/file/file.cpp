#include "hdf5/file/file.h"

#include <algorithm>

#include "hdf5/file/chunk_cache.h"
#include "hdf5/file/file_caches.h"
#include "hdf5/format/object_header.h"

namespace hdf5 {

using detail::ChunkCache;

namespace {

// The superblock is read with one read of at most this many bytes; every version fits.
constexpr uint64_t kSuperblockReadSize = 256;

}  // namespace

Hdf5File::Hdf5File(Token, Superblock sb, std::shared_ptr<const Storage> st, std::shared_ptr<ChunkCache> cc,
                   std::shared_ptr<const FilterRegistry> fr)
    : superblock(std::move(sb)),
      storage(std::move(st)),
      filters(std::move(fr)),
      caches_(std::make_unique<detail::FileCaches>(storage)),
      chunk_cache_(std::move(cc)) {}

Hdf5File::~Hdf5File() = default;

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
  std::shared_ptr<const Storage> storage = raw->with_base(at, std::move(options.storage_watch));

  auto chunk_cache =
      std::make_shared<ChunkCache>(options.chunk_cache_slots, options.chunk_cache_bytes, options.chunk_cache_watch,
                                   options.streamed_chunk_bytes);
  auto filters = std::make_shared<const FilterRegistry>(options.filters ? std::move(*options.filters)
                                                                        : FilterRegistry::built_in());
  return std::make_shared<Hdf5File>(Token{}, std::move(sb), std::move(storage), std::move(chunk_cache),
                                    std::move(filters));
}

Result<std::shared_ptr<const ObjectHeader>> Hdf5File::object_header(uint64_t address) const {
  if (auto hit = caches_->header_cache.find(address)) return hit;
  ASSIGN_OR_RETURN(ObjectHeader h, ObjectHeader::read(*storage, address, offset_size(), length_size()));
  RETURN_IF_ERROR(resolve_shared_messages(h, *storage, offset_size(), length_size()));
  auto shared = std::make_shared<const ObjectHeader>(std::move(h));
  caches_->header_cache.insert(address, shared);
  return shared;
}

Result<ObjectKind> Hdf5File::object_kind(uint64_t address) const {
  // The cached header has had its shared messages resolved: resolving them again would leave the same
  // messages (a holder that could not be read is tried again and fails again; nothing a holder gives is
  // itself shared), so the header is read as it is, without a copy.
  ASSIGN_OR_RETURN(auto cached, object_header(address));
  for (const auto& m : cached->messages) {
    switch (m.kind()) {
      case HeaderMessage::Kind::DataLayout:
        return ObjectKind::Dataset;
      case HeaderMessage::Kind::Link:
      case HeaderMessage::Kind::LinkInfo:
      case HeaderMessage::Kind::GroupInfo:
      case HeaderMessage::Kind::SymbolTable:
        return ObjectKind::Group;
      default:
        break;
    }
  }
  return ObjectKind::Group;
}

Hdf5File::ChunkCacheStats Hdf5File::chunk_cache_stats() const {
  return ChunkCacheStats{chunk_cache_->slots(),       chunk_cache_->bytes_max(),    chunk_cache_->bytes_used(),
                         chunk_cache_->entry_count(), chunk_cache_->pinned_count(), chunk_cache_->held_count(),
                         chunk_cache_->stream_count()};
}

Result<std::shared_ptr<const GlobalHeapCollection>> detail::global_heap_collection(const Hdf5File& file,
                                                                                   uint64_t address) {
  if (auto hit = detail::file_caches(file).global_heap_cache.find(address)) return hit;
  ASSIGN_OR_RETURN(GlobalHeapCollection parsed, read_global_heap_object(*file.storage, address, file.length_size()));
  uint64_t size = 0;
  for (const GlobalHeapObject& o : parsed.objects) size += sizeof(GlobalHeapObject) + o.data.size();
  auto shared = std::make_shared<const GlobalHeapCollection>(std::move(parsed));
  detail::file_caches(file).global_heap_cache.insert(address, shared, size);
  return shared;
}

}  // namespace hdf5
