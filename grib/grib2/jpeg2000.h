// JPEG 2000 payloads (GRIB2 data representation template 5.40), decoded from memory with OpenJPEG.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace grib::detail {

// The user data of the OpenJPEG input stream: the payload, borrowed, and a read position.
struct MemoryStream {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t position = 0;

  // Bytes copied, or -1 at the end of the data or for an empty request.
  int64_t read(void* destination, uint64_t n);
  // Moves by n, clamped to the data; reports n as requested.
  int64_t skip(int64_t n);
  bool seek(uint64_t offset);
};


}  // namespace grib::detail
