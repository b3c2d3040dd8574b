// The whole walk of the HDF5 harness (fuzz/hdf5_walk.h) over its seeds, its kept findings and a sample of
// the corpus it grew: damaged files of every shape the fuzzer reached, each read sequentially and on a
// worker pool, and two walks at once over one open file, whose caches (headers, datasets, chunks, global
// heaps) they share. Labelled tsan: under ThreadSanitizer this is the race check of the parallel read on
// inputs no fixture writer produces.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fuzz/hdf5_walk.h"
#include "hdf5/file/file.h"
#include "hdf5/base/worker_pool.h"
#include "tests/support/fuzz_sample.h"

namespace {

fuzz_hdf5::WalkLimits sample_limits() {
  fuzz_hdf5::WalkLimits limits;
  limits.parallel_reads = 1 << 20;  // every dataset of the sample goes through the pool
  return limits;
}

TEST(FuzzSampleRead, EveryFileIsWalkedAndTheParallelReadsAgree) {
  const auto inputs = tovra_test::fuzz_inputs("hdf5_walk_fuzz");
  ASSERT_GE(inputs.size(), 5u);
  hdf5::WorkerPool pool(4);
  int opened = 0;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.path.string());
    auto file = hdf5::Hdf5File::open(input.path.string());
    if (!file) continue;
    ++opened;
    const int parallel = fuzz_hdf5::Walk(pool, sample_limits()).run(file.value());
    // Every seed holds datasets the walk reads on the pool; a seed that reaches none checks nothing.
    if (input.seed) {
      EXPECT_GT(parallel, 0);
    }
  }
  EXPECT_GE(opened, 5);
}

TEST(FuzzSampleRead, TwoWalksShareOneOpenFile) {
  hdf5::WorkerPool pool(4);
  int files = 0;
  for (const auto& input : tovra_test::fuzz_inputs("hdf5_walk_fuzz")) {
    SCOPED_TRACE(input.path.string());
    // A small chunk cache makes the walks evict each other's chunks while both read.
    hdf5::OpenOptions options;
    options.chunk_cache_bytes = 4096;
    auto file = hdf5::Hdf5File::open(input.path.string(), std::move(options));
    if (!file) continue;
    ++files;
    std::shared_ptr<const hdf5::Hdf5File> shared = file.value();
    int counts[2] = {0, 0};
    std::thread other([&] { counts[1] = fuzz_hdf5::Walk(pool, sample_limits()).run(shared); });
    counts[0] = fuzz_hdf5::Walk(pool, sample_limits()).run(shared);
    other.join();
    // Both walks take the same path through the same bytes.
    EXPECT_EQ(counts[0], counts[1]);
  }
  EXPECT_GE(files, 5);
}

}  // namespace
