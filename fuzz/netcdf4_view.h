// The netCDF-4 view that the netCDF-4 harness walks on every input, and the ThreadSanitizer test walks over
// a sample of the grown corpus: the whole group tree, then every variable of every group read whole as
// f64 on this thread and spread over the worker pool, and every character or string variable as texts.
// The two f64 reads must agree bit for bit or fail alike; a disagreement traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/hdf5_cost.h"
#include "hdf5/dataset/open.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/nc4/group_tree.h"
#include "netcdf/netcdf_file.h"
#include "tests/support/netcdf_reads.h"

namespace fuzz_netcdf4 {

class View {
 public:
  // Reads stop at what a fuzzing process can afford; a declared size beyond it is not a finding.
  static constexpr uint64_t kMaxReadElements = 1ull << 15;
  // Each parallel read hands work to the pool and waits for it; a few per input reach every path of it.
  static constexpr int kParallelReads = 4;

  // The number of variables read in parallel; nothing read when the file is not netCDF-4.
  int run(const netcdf::NetcdfFile& file) {
    auto globals = file.global_attributes();
    if (!globals) (void)globals.error().message();
    const netcdf::Nc4File* nc4 = netcdf::detail::nc4_file_of(file);
    if (!nc4) return 0;  // classic files have their own harness
    // The file's own cell: the variable lookups below reuse the tree instead of building it again.
    auto tree = netcdf::nc4::group_tree(*nc4);
    if (!tree) {
      (void)tree.error().message();
      return 0;
    }
    parallel_left_ = kParallelReads;
    read_group(file, *tree.value(), "", 0);
    return kParallelReads - parallel_left_;
  }

 private:
  static bool affordable(const std::vector<uint64_t>& shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) {
      if (d != 0 && n > kMaxReadElements / d) return false;
      n *= d;
    }
    return true;
  }

  // The dataset behind a variable, held to the HDF5 harness's bounds (fuzz/hdf5_cost.h).
  static bool affordable_dataset(const netcdf::Nc4File& nc4, const std::string& path) {
    auto d = hdf5::open_dataset(nc4.hdf5, path);
    return !d || fuzz_hdf5::affordable(d.value());
  }

  void read_group(const netcdf::NetcdfFile& file, const netcdf::NcGroup& group, const std::string& prefix,
                  size_t depth) {
    for (const netcdf::NcVariable& v : group.variables) {
      const std::string path = prefix + v.name;
      auto handle = file.variable(path);
      if (!handle || !affordable(handle->shape()) || !affordable_dataset(*netcdf::detail::nc4_file_of(file), path)) continue;
      auto whole = handle->read_f64();
      if (!whole) (void)whole.error().message();
      if (parallel_left_ > 0) {
        --parallel_left_;
        netcdf::Selection all(handle->shape().size(), netcdf::AxisSelection::All());
        std::vector<double> b;
        auto par = tovra_test::read_variable_f64_into(file, path, all, b);
        if (!par) (void)par.error().message();
        if (whole.ok() != par.ok()) __builtin_trap();
        if (whole && par) {
          const auto& a = whole.value().values();
          if (a.size() != b.size() || (!a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) != 0)) {
            __builtin_trap();
          }
        }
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

  int parallel_left_ = 0;
};

}  // namespace fuzz_netcdf4
