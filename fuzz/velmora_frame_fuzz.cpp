// fuzz-target-libs: velmora_lib
// The whole frame action on a mutated classic tape (the driver is fuzz/frame_driver.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/frame_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tape reader checks the magic before anything else; other inputs teach the fuzzer nothing here.
  if (size < 4 || data[0] != 'C' || data[1] != 'D' || data[2] != 'F') return 0;
  fuzz_frame::run_tape("velmora_frame_fuzz", data, size);
  return 0;
}
