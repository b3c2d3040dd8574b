// Reads every variable of a netCDF-4 tape as f64 through the HDF5 dataset reader (widened as the rows are
// copied out of the chunks where that read applies, else read_slice_parallel of the stored element type,
// then widened) and prints the best wall time of several passes, the value count
// and a sampled checksum in the form of bench/netcdf_read's peer. "one" as third argument: a pool of one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/huge_pages.h"
#include "hdf5/dataset/open.h"
#include "tests/support/hdf5_reads.h"

namespace {

bool hidden_dimension(const hdf5::Dataset& d) {
  for (const auto& a : d.attributes()) {
    if (a.name != "NAME") continue;
    static const char kMarker[] = "This is a netCDF dimension but not a netCDF variable";
    return a.data.size() >= sizeof kMarker - 1 && std::memcmp(a.data.data(), kMarker, sizeof kMarker - 1) == 0;
  }
  return false;
}

template <typename T>
bool read_as_f64(const hdf5::Dataset& d, hdf5::WorkerPool& pool, unsigned long long& count, double& sum) {
  common::Selection all(d.dataspace().dims.size(), common::AxisSelection::All());
  // Widened in the pass that copies the rows out of the chunks, as the netCDF-4 reads do; typed and
  // widened after where that read does not apply.
  auto wide = tovra_test::read_slice_parallel_as_f64<T>(d, all, pool);
  if (!wide.ok()) {
    std::fprintf(stderr, "%s: %s\n", d.path().c_str(), wide.error().message().c_str());
    return false;
  }
  if (*wide) {
    const auto& out = (*wide)->values();
    for (size_t i = 0; i < out.size(); i += 512) sum += out[i];
    count += out.size();
    return true;
  }
  auto r = d.read_slice_parallel<T>(all, pool);
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", d.path().c_str(), r.error().message().c_str());
    return false;
  }
  const auto& v = r->values();
  auto out = common::hinted_vector<double>(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
  for (size_t i = 0; i < out.size(); i += 512) sum += out[i];
  count += out.size();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TAPE [passes] [one]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 3;
  hdf5::WorkerPool one(1);
  hdf5::WorkerPool& pool = argc > 3 && std::strcmp(argv[3], "one") == 0 ? one : hdf5::WorkerPool::shared();
  double best = 1e300, sum = 0;
  unsigned long long count = 0;
  for (int p = 0; p < passes; ++p) {
    const auto t0 = std::chrono::steady_clock::now();
    hdf5::OpenOptions options;
    options.chunk_cache_bytes = 64ull << 20;
    auto file = hdf5::Hdf5File::open(argv[1], std::move(options));
    if (!file.ok()) {
      std::fprintf(stderr, "%s\n", file.error().message().c_str());
      return 1;
    }
    std::shared_ptr<const hdf5::Hdf5File> f = *file;
    auto children = hdf5::group_children(hdf5::root_group(f));
    if (!children.ok()) {
      std::fprintf(stderr, "%s\n", children.error().message().c_str());
      return 1;
    }
    sum = 0;
    count = 0;
    for (const auto& d : children->datasets) {
      if (hidden_dimension(d)) continue;
      const auto* fp = d.datatype().as<hdf5::Datatype::FloatingPoint>();
      const auto* ip = d.datatype().as<hdf5::Datatype::FixedPoint>();
      bool ok = true;
      if (fp && fp->size == 4) ok = read_as_f64<float>(d, pool, count, sum);
      else if (fp && fp->size == 8) ok = read_as_f64<double>(d, pool, count, sum);
      else if (ip && ip->size == 4) ok = read_as_f64<int32_t>(d, pool, count, sum);
      if (!ok) return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("%.6f %llu %.17g\n", best, count, sum);
  return 0;
}
