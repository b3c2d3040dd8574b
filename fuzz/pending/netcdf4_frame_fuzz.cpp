// fuzz-target-libs: velmora_lib
// The whole frame action on a mutated netCDF-4 tape (the driver is fuzz/frame_driver.h).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/frame_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Classic tapes have their own harness; only inputs the tape reader takes for HDF5 are of use here.
  if (size < 8 || std::memcmp(data, "\x89HDF\r\n\x1a\n", 8) != 0) return 0;
  fuzz_frame::run_tape("netcdf4_frame_fuzz", data, size);
  return 0;
}
