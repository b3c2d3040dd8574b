// fuzz-target-libs: tovra_hdf5
// An HDF5 image from arbitrary bytes, walked whole (fuzz/hdf5_walk.h): the superblock through the open,
// every group, link and attribute, every dataset read raw, typed, sequentially and on a worker pool.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/hdf5_walk.h"
#include "fuzz/scratch.h"

namespace {

hdf5::WorkerPool& pool() {
  static hdf5::WorkerPool p(2);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_scratch::warm_up(*argc, *argv, LLVMFuzzerTestOneInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (fuzz_scratch::dir("hdf5_walk_fuzz") / "image.h5").string();
  if (!fuzz_scratch::write_bytes(path, data, size)) return 0;
  // A small chunk cache keeps a mutated chunk size from pinning memory between inputs.
  hdf5::OpenOptions options;
  options.chunk_cache_bytes = 1 << 20;
  auto opened = hdf5::Hdf5File::open(path, std::move(options));
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  fuzz_hdf5::Walk(pool(), fuzz_hdf5::WalkLimits{}).run(opened.value());
  return 0;
}
