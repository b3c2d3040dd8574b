// SharedBytes: the immutable, reference-counted decoded bytes of one chunk, as the file's decoded-chunk
// cache hands them out to the dataset's reads.
#pragma once

#include <memory>

#include "common/byte_buffer.h"

namespace hdf5 {

using SharedBytes = std::shared_ptr<const common::ByteBuffer>;

}  // namespace hdf5
