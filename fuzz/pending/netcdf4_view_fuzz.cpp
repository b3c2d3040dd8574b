// fuzz-target-libs: tovra_netcdf
// A netCDF-4 file from arbitrary bytes, through the access layer: the open (format, root group, unlimited
// dimensions resolved from dataset extents), the whole group tree, then every variable of every group
// read whole as f64 (sequentially and in parallel) and every character or string variable read as texts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "netcdf/nc4/group_tree.h"
#include "netcdf/nc_file.h"
#include "netcdf/netcdf_file.h"

namespace {

// Reads stop at what a fuzzing process can afford; a declared size beyond it is not a finding.
constexpr uint64_t kMaxReadElements = 1ull << 15;
// Each parallel read hands work to the pool and waits for it; a few per input reach every path of it.
constexpr int kParallelReads = 4;
int parallel_left = 0;

const std::string& tape_path() {
  // In memory where the system offers it: a disk file rewritten per input costs more than the parse.
  static const std::string path = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/netcdf4_view_fuzz." +
                                  std::to_string(::getpid()) + ".nc";
  return path;
}

bool write_bytes(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool affordable(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) {
    if (d != 0 && n > kMaxReadElements / d) return false;
    n *= d;
  }
  return true;
}

void read_group(const netcdf::NetcdfFile& file, const netcdf::NcGroup& group, const std::string& prefix,
                size_t depth) {
  for (const netcdf::NcVariable& v : group.variables) {
    const std::string path = prefix + v.name;
    auto handle = file.variable(path);
    if (!handle || !affordable(handle->shape())) continue;
    auto whole = handle->read_f64();
    if (!whole) (void)whole.error().message();
    if (parallel_left > 0) {
      --parallel_left;
      netcdf::Selection all(handle->shape().size(), netcdf::AxisSelection::All());
      auto par = file.file()->read_variable_f64_parallel(path, all);
      if (!par) (void)par.error().message();
    }
    const auto kind = v.dtype.kind();
    if (kind == netcdf::NcType::Kind::Char || kind == netcdf::NcType::Kind::String) {
      auto texts = handle->read_strings();
      if (!texts) (void)texts.error().message();
    }
  }
  if (depth >= netcdf::nc4::kMaxGroupDepth) return;
  for (const netcdf::NcGroup& sub : group.groups) read_group(file, sub, prefix + sub.name + "/", depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!write_bytes(tape_path(), data, size)) return 0;
  auto opened = netcdf::NetcdfFile::open(tape_path());
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  const netcdf::NetcdfFile& file = opened.value();
  auto globals = file.global_attributes();
  if (!globals) (void)globals.error().message();
  const netcdf::Nc4File* nc4 = file.file()->nc4();
  if (!nc4) return 0;  // classic files have their own harness
  auto tree = netcdf::nc4::build_group_tree(nc4->hdf5, true);
  if (!tree) {
    (void)tree.error().message();
    return 0;
  }
  parallel_left = kParallelReads;
  read_group(file, tree.value(), "", 0);
  return 0;
}
