// fuzz-target-libs: velmora_lib
// The whole frame action on a mutated netCDF-4 tape (the driver is fuzz/frame_driver.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/frame_driver.h"
#include "fuzz/hdf5_cost.h"
#include "fuzz/scratch.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "hdf5/object/group.h"

namespace {

// The tape's variables are read whole, so a dataset (or chunk) a mutated header made huge costs the run
// its time and memory: such inputs are left out before the frame runs (fuzz/hdf5_cost.h).
bool affordable_tape(const uint8_t* data, size_t size) {
  static const std::string path = (fuzz_scratch::dir("netcdf4_frame_fuzz") / "probe.h5").string();
  if (!fuzz_scratch::write_bytes(path, data, size)) return false;
  auto file = hdf5::Hdf5File::open(path);
  if (!file) return true;  // the tape reader's own refusal is what the run is for
  auto children = hdf5::group_children(hdf5::root_group(file.value()));
  if (!children) return true;
  for (const hdf5::Dataset& d : children.value().datasets) {
    if (!fuzz_hdf5::affordable(d, 1ull << 20)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_scratch::warm_up(*argc, *argv, LLVMFuzzerTestOneInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Classic tapes have their own harness; only inputs the tape reader takes for HDF5 are of use here.
  if (size < 8 || std::memcmp(data, "\x89HDF\r\n\x1a\n", 8) != 0) return 0;
  if (!affordable_tape(data, size)) return 0;
  fuzz_frame::run_tape("netcdf4_frame_fuzz", data, size);
  return 0;
}
