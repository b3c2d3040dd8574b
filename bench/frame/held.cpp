// The memory breakdown of one frame action: the most bytes of decoded chunks the tape's read plan held at
// once (the decoded-chunk cache's watch) beside the process's peak resident size, both as shares of the
// values the frame reads as f64 (given as a count). usage: bench_frame_held TAPE OUT VALUES
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/velmora/request.h"
#include "apps/velmora/tape_actions.h"
#include "hdf5/file/file.h"
#include "netcdf/open.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TAPE OUT VALUES\n", argv[0]);
    return 2;
  }
  velmora::Request request;
  request.action = "frame";
  request.tape = argv[1];
  request.out = argv[2];
  request.id = "bench";
  request.init = "2024-01-01T00:00:00Z";
  netcdf::TapeOptions options;
  options.hdf5->chunk_cache_watch = std::make_shared<hdf5::ChunkCacheWatch>();
  const auto r = velmora::run_frame(request, options);
  if (!r.ok()) {
    std::fprintf(stderr, "frame failed: %s\n", r.error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double f64 = std::strtod(argv[3], nullptr) * 8;
  const double held = static_cast<double>(options.hdf5->chunk_cache_watch->held_peak.load());
  const double rss = static_cast<double>(usage.ru_maxrss) * 1024;
  std::printf("decoded chunks held at most %.1f MB (%.3f of the values as f64); peak RSS %.1f MB (%.3f)\n",
              held / 1e6, held / f64, rss / 1e6, rss / f64);
  return 0;
}
