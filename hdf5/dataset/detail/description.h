// What a Dataset handle holds behind it: the description gathered once from the dataset's object header,
// the caches every copy of the dataset shares (the location cache its chunk listings go through, the raw
// bytes of its whole-dataset read), the record of both that the file's dataset cache keeps (it never holds
// the file, so the cache does not keep its file open), and DatasetInside, the reader's one way from a
// handle to them and to the dataset's file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/once_cell.h"
#include "hdf5/chunk_index/location_cache.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/file/file.h"
#include "hdf5/messages/data_layout.h"
#include "hdf5/messages/filter_pipeline.h"

namespace hdf5::detail {

// What a dataset's object header says.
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

  // The bytes one element takes in a file of this offset width.
  uint64_t element_size(uint8_t offset_size) const { return datatype.element_size(offset_size); }
  Result<std::span<const uint64_t>> chunk_shape() const;
};

struct DatasetCaches {
  ChunkLocationCache location_cache;
  common::OnceCell<std::vector<uint8_t>> raw_bytes;
};

// A dataset without its file handle: the description and the caches shared with every dataset made from
// the record.
struct DatasetRecord {
  DatasetDescription description;
  std::shared_ptr<DatasetCaches> caches;
};

// The reader's way behind a handle.
struct DatasetInside {
  static const DatasetDescription& description(const Dataset& d) { return d.record_->description; }
  static const Hdf5File& file(const Dataset& d) { return *d.file_; }
  static const std::shared_ptr<const Hdf5File>& file_handle(const Dataset& d) { return d.file_; }
  static DatasetCaches& caches(const Dataset& d) { return *d.record_->caches; }
  static const std::shared_ptr<const DatasetRecord>& record(const Dataset& d) { return d.record_; }
  // A dataset of `record` in `file`, sharing the record's caches.
  static Dataset make(std::shared_ptr<const DatasetRecord> record, std::shared_ptr<const Hdf5File> file) {
    return Dataset(std::move(record), std::move(file));
  }
};

inline const DatasetDescription& description(const Dataset& d) { return DatasetInside::description(d); }
inline const Hdf5File& file_of(const Dataset& d) { return DatasetInside::file(d); }
inline DatasetCaches& caches(const Dataset& d) { return DatasetInside::caches(d); }

// Datasets built from their headers' messages in this process so far (Dataset::from_messages): what a
// test compares with the datasets a file holds to see that an action builds each of them once.
uint64_t dataset_builds();

// The refusal of a read of a dataset whose raw data lives in external files, naming the dataset.
Hdf5Error external_data_error(const DatasetDescription& dataset);

}  // namespace hdf5::detail
