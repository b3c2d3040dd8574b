// Dataset: an opened HDF5 dataset, everything a read needs gathered once from its object header, with
// shared handles on the file (whose decoded-chunk cache its chunk reads alone go through) and its filters.
// Reads: whole-dataset raw bytes and typed slices, sequential or over the worker pool.
// Built in dataset.cpp (opened by path or group member in open.h); fill.cpp, the fill pattern;
// chunk_locations.cpp, the chunk listings through the dataset's location cache (the listing itself and the
// cache: chunk_index/; the caches every copy shares and the record the file's dataset cache keeps:
// dataset_caches.h); read_chunk.cpp, a chunk's key, its pins and its stored bytes read and handed to the
// filter pipeline (filters/pipeline.h); read_raw.cpp, the whole-dataset read, and the typed slice reads:
// read_slice.cpp (compact), read_contiguous.cpp, read_chunked.cpp, read_as_f64.cpp and typed_elements.cpp
// (stored bytes to typed values), sharing typed_read.h, chunked_read.h and the copy loop of slice_copy.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "hdf5/base/shared_bytes.h"
#include "hdf5/base/worker_pool.h"
#include "hdf5/file/file.h"
#include "hdf5/messages/attribute.h"
#include "hdf5/messages/data_layout.h"
#include "hdf5/messages/dataspace.h"
#include "hdf5/messages/datatype.h"
#include "hdf5/messages/filter_pipeline.h"
#include "hdf5/messages/header_message.h"

namespace hdf5 {

// The chunks a planned read takes, worked out when the read was declared (stored_chunks.h).
struct PlannedChunks;
struct ChunkLocation;
struct ChunkWindow;

namespace detail {
class ChunkStream;
struct ChunkKey;
struct DatasetCaches;
struct DatasetRecord;
class SharedLocations;
}  // namespace detail

// A dataset's attributes, shared by every copy of the dataset: a lookup through the file's dataset cache
// hands out the record without copying them.
class SharedAttributes {
 public:
  SharedAttributes() = default;
  SharedAttributes(std::vector<Attribute> list)  // NOLINT: a list of attributes is what this holds
      : list_(std::make_shared<const std::vector<Attribute>>(std::move(list))) {}

  const std::vector<Attribute>& list() const { return list_ ? *list_ : none(); }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Attribute& operator[](size_t i) const { return list()[i]; }

 private:
  static const std::vector<Attribute>& none() {
    static const std::vector<Attribute> none;
    return none;
  }
  std::shared_ptr<const std::vector<Attribute>> list_;
};

// What a dataset's object header says, gathered once when the dataset is opened; what the file's dataset
// cache keeps of it with its shared caches (detail::DatasetRecord), so the cache never holds the file.
struct DatasetDescription {
  std::string path;
  uint64_t address = 0;
  Dataspace dataspace;
  Datatype datatype = Datatype::FixedPoint{};
  DataLayout layout;
  std::optional<std::vector<FilterDescriptor>> pipeline;
  std::optional<std::vector<uint8_t>> fill_value;
  uint8_t fill_defined = 0;
  uint8_t fill_time = 0;
  SharedAttributes attributes;
  // The header has an External Data Files message: the raw data lives in files named inside the input,
  // which this reader never opens, so every read of the dataset fails (see external_data_error).
  bool external_data = false;
  // A chunked layout's chunk dimensions, one per dataset axis (the element-size entry the older layouts
  // carry last is dropped from layout.dims), checked once when the dataset is built; or the refusal of
  // that shape, which every read that needs it meets.
  std::vector<uint64_t> chunk_dims;
  std::optional<Hdf5Error> chunk_shape_error;
};

class Dataset : public DatasetDescription {
 public:
  std::shared_ptr<const Hdf5File> file;
  std::shared_ptr<const FilterRegistry> filters;

  // The dataset behind a group member (its link name and object header address); fails with the reason
  // when its header, its attributes or one of the messages every dataset has cannot be read.
  static Result<Dataset> open_member(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                     uint64_t address);
  // Builds a dataset from a header's messages (the part of open_member after the header is read).
  static Result<Dataset> from_messages(const std::shared_ptr<const Hdf5File>& file, const std::string& name,
                                       uint64_t address, const std::vector<HeaderMessage>& messages,
                                       std::vector<Attribute> attributes);
  // A dataset sharing `record`'s per-dataset caches, with this file's handle and filters.
  static Dataset from_record(const detail::DatasetRecord& record, const std::shared_ptr<const Hdf5File>& file);
  // What the file's dataset cache keeps of this dataset: its description and its per-dataset caches.
  detail::DatasetRecord record() const;

  uint64_t element_size() const { return datatype.element_size(file->offset_size()); }

  // `size` bytes of the fill value repeated from offset 0; a tail shorter than one value stays zero.
  std::vector<uint8_t> fill_buffer(uint64_t size) const;

  // The chunk dimensions of a chunked dataset, one per axis, or the refusal of its layout's shape.
  Result<std::span<const uint64_t>> chunk_shape() const;

  // The decoded bytes of one chunk through the file's chunk cache. IfPinned: only while the cache has the
  // chunk pinned (null bytes otherwise), for a decode ahead of the chunk's reads.
  enum class ChunkRead { Always, IfPinned };
  Result<SharedBytes> read_chunk(const ChunkLocation& location, ChunkRead mode = ChunkRead::Always) const;
  // The stream a read plan set up for one of its chunks (StoredChunks::stream), while the chunk is pinned;
  // null for every other chunk.
  std::shared_ptr<detail::ChunkStream> chunk_stream(const ChunkLocation& location) const;

  // The stored chunks of a window (or of the whole dataset, when null), as the dataset's location cache
  // keeps them: listed by the index once, then shared; once the whole dataset is listed, a window is
  // looked up in that listing by grid place.
  Result<detail::SharedLocations> chunk_locations(const ChunkWindow* window) const;

  // The caches every copy of the dataset shares (dataset_caches.h): its chunk locations and its raw bytes.
  detail::DatasetCaches& caches() const { return *caches_; }

  Result<std::vector<uint8_t>> read_raw() const;

  // Typed reads; T is one of u8..u64, i8..i64, f32, f64. Nothing is converted between types.
  template <typename T>
  Result<common::NdArray<T>> read_slice(const common::Selection& selection) const;
  // The same with the chunks decoded on `pool` (the program's shared pool, or one of the caller's). A
  // chunked read given `planned` (the chunks a plan worked out for this selection) copies those chunks
  // without working out the window again.
  template <typename T>
  Result<common::NdArray<T>> read_slice_parallel(const common::Selection& selection, WorkerPool& pool,
                                                 const PlannedChunks* planned = nullptr) const;

  // read_slice_parallel<T> with every value widened to f64 (static_cast) into `into`, whose values it
  // replaces, so that one buffer serves read after read without being cleared or faulted in again; returns
  // the shape read. For a chunked dataset of native T with a stored chunk index and a selection of at least
  // one element on at least one axis; nothing, with `into` untouched, in every other case, which the caller
  // reads typed. Where every step is 1 and every chunk of the selection is stored, the values are widened
  // in the pass that copies the rows out of the chunks; otherwise the read planned for that pass is read
  // typed and widened after, without being planned again. On a failure `into` holds no meaning.
  template <typename T>
  Result<std::optional<std::vector<uint64_t>>> read_slice_parallel_as_f64_into(
      const common::Selection& selection, std::vector<double>& into, WorkerPool& pool,
      const PlannedChunks* planned = nullptr) const;

  template <typename T>
  Result<common::NdArray<T>> fill_result(uint64_t count, std::vector<uint64_t> shape) const;
  template <typename T>
  Result<common::NdArray<T>> decode_elements(std::span<const uint8_t> bytes, uint64_t count,
                                             std::vector<uint64_t> shape) const;

 private:
  Result<std::vector<uint8_t>> read_raw_unguarded() const;
  // How the file's chunk cache names one of the dataset's chunks.
  detail::ChunkKey chunk_key(const ChunkLocation& location) const;
  // Pins a chunk in the file's cache for `uses` reads to come (ChunkCache::pin), and lets one go: for the
  // read plans that pin through StoredChunks.
  friend class StoredChunks;
  void pin_chunk(const ChunkLocation& location, uint64_t uses) const;
  void unpin_chunk(const ChunkLocation& location) const;
  // Keeps `stream` for the chunk's planned reads, when the file reads chunks of its size as streams.
  bool set_chunk_stream(const ChunkLocation& location, std::shared_ptr<detail::ChunkStream> stream) const;

  std::shared_ptr<detail::DatasetCaches> caches_;
};

// "dataset element count exceeds u64 capacity"
Hdf5Error element_count_overflow();

// The refusal of a read of a dataset whose raw data lives in external files, naming the dataset.
Hdf5Error external_data_error(const Dataset& dataset);

}  // namespace hdf5
