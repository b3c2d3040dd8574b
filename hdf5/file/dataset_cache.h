// Datasets opened by path ("/a/b", normalized), one cache per open file. Records hold every field of a
// dataset except the file handle, the decoded-chunk cache and the filter registry, so the cache never keeps
// its file open.
#pragma once

#include <string>

#include "common/shared_cache.h"

namespace hdf5::detail {

// Defined by the dataset reader.
struct DatasetRecord;

using DatasetCache = common::SharedCache<std::string, DatasetRecord>;

}  // namespace hdf5::detail
