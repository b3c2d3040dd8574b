// A chunk's stored bytes, as the chunked reads take them: read for one use (read_stored), which filters
// apply to a chunk (filters_of_chunk), and whether its stored bytes are already its decoded bytes
// (stored_as_decoded), in which case a read takes what it needs straight from the file.
#pragma once

#include <cstdint>
#include <span>

#include "hdf5/base/shared_bytes.h"
#include "hdf5/base/storage.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/dataset/detail/description.h"

namespace hdf5::detail {

// `length` stored bytes at `at`, read for one use on this thread: up to a few MiB (a compressed level or
// block of levels, a run of rows) into this thread's reused buffer, whose pages are already in, since fresh
// pages for each chunk cost a fault and a kernel clear per page; larger ones into `own`, bytes of their own
// that nothing zero-fills first, so that no thread keeps tens of megabytes between reads. The bytes stay
// valid until this thread reads stored bytes again.
Result<std::span<const uint8_t>> read_stored(const Storage& storage, uint64_t at, uint64_t length, ByteView& own);

// Whether a chunk's stored bytes are its decoded bytes: no filter applies to it and it is stored whole
// within the file. A read takes the bytes it needs of such a chunk straight from the file, as it does
// from contiguous data; no decoded copy is made or kept, and a plan has nothing to decode ahead.
bool stored_as_decoded(const Dataset& dataset, const ChunkLocation& location);

// The filters that apply to one chunk: the dataset's pipeline, or none for a chunk past the dataset's edge
// that the layout stores unfiltered. The filter mask is not applied here.
std::span<const FilterDescriptor> filters_of_chunk(const DatasetDescription& dataset, const ChunkLocation& location,
                                                   std::span<const uint64_t> chunk_extents);

}  // namespace hdf5::detail
