/*
 * Splits the stored bytes into payload and 4-byte trailer, recomputes the sum over the payload and
 * copies the payload out only when both agree, so a mismatch allocates no output.
 */
#include "hdf5/filters/fletcher32.h"

#include "common/bytes.h"
#include "hdf5/base/checksum.h"

namespace hdf5 {

FilterOutput fletcher32_filter(std::span<const uint8_t> input) {
  if (input.size() <= 3) return common::err(filter_error("data too short for Fletcher-32 checksum"));
  const std::span<const uint8_t> data = input.first(input.size() - 4);
  const uint32_t stored = common::load_le32(input.data() + data.size());
  const uint32_t computed = fletcher32_checksum(data);
  if (stored != computed) return common::err(Hdf5Error::ChecksumMismatch(stored, computed));
  return common::ByteBuffer(data.begin(), data.end());
}

}  // namespace hdf5
