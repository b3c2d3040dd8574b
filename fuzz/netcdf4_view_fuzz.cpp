// fuzz-target-libs: tovra_netcdf
// A netCDF-4 file from arbitrary bytes, through the access layer (fuzz/netcdf4_view.h): the open (format,
// root group, unlimited dimensions resolved from dataset extents), the whole group tree, then every
// variable of every group read whole as f64 (sequentially and in parallel) and every text variable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/netcdf4_view.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_scratch::warm_up(*argc, *argv, LLVMFuzzerTestOneInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (fuzz_scratch::dir("netcdf4_view_fuzz") / "tape.nc").string();
  if (!fuzz_scratch::write_bytes(path, data, size)) return 0;
  auto opened = netcdf::NetcdfFile::open(path);
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  fuzz_netcdf4::View().run(opened.value());
  return 0;
}
