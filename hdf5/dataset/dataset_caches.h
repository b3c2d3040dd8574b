// What every copy of a dataset shares behind its handle: the location cache its chunk listings go
// through and the raw bytes of its whole-dataset read, kept once assembled; the record the file's dataset
// cache keeps of a dataset opened by path; and the helpers the dataset's chunk reads share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/once_cell.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/chunk_index/location_cache.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/file/chunk_key.h"

namespace hdf5::detail {

struct DatasetCaches {
  ChunkLocationCache location_cache;
  common::OnceCell<std::vector<uint8_t>> raw_bytes;
};

// A dataset without its file handle and filters; the per-dataset caches are shared with every dataset
// made from the record.
struct DatasetRecord : DatasetDescription {
  std::shared_ptr<DatasetCaches> caches;
};

// Datasets built from their headers' messages in this process so far (Dataset::from_messages): what a
// test compares with the datasets a file holds to see that an action builds each of them once.
uint64_t dataset_builds();

// The order in which the chunk index of kind `index` lists a window: the one a lookup in the whole
// listing keeps.
ChunkListing::Order window_order(const ChunkIndexKind& index);

// `bytes` brought to exactly `expected` bytes: cut when longer, laid over the fill pattern when shorter.
std::vector<uint8_t> pad_chunk_to_size(const Dataset& dataset, std::span<const uint8_t> bytes, uint64_t expected);

}  // namespace hdf5::detail
