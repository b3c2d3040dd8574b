// The whole walk of an HDF5 file that the HDF5 harness runs on every input, and the ThreadSanitizer test
// runs over a sample of the grown corpus: every group reached from the root (each object header once),
// its links and attributes (variable-length strings fetched), every dataset opened with its attributes
// and read whole as raw bytes, then as typed values both on this thread and spread over a worker pool.
// The two typed reads must agree bit for bit or fail alike; a disagreement traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "fuzz/hdf5_cost.h"
#include "hdf5/object/attribute_api.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/dataset/open.h"
#include "hdf5/file/file.h"
#include "hdf5/object/group.h"
#include "hdf5/base/worker_pool.h"

namespace fuzz_hdf5 {

struct WalkLimits {
  // What one dataset read may cost (fuzz/hdf5_cost.h).
  uint64_t max_read_bytes = kFuzzMaxReadBytes;
  size_t max_groups = 64;
  // Each parallel read hands work to the pool and waits for it; a few per input reach every path of it.
  int parallel_reads = 4;
};

class Walk {
 public:
  Walk(hdf5::WorkerPool& pool, WalkLimits limits) : pool_(pool), limits_(limits) {}

  // The number of datasets read in parallel, for the caller's own accounting.
  int run(const std::shared_ptr<const hdf5::Hdf5File>& file) {
    parallel_left_ = limits_.parallel_reads;
    std::vector<hdf5::Group> pending{hdf5::root_group(file)};
    std::unordered_set<uint64_t> seen;
    while (!pending.empty() && seen.size() < limits_.max_groups) {
      hdf5::Group g = std::move(pending.back());
      pending.pop_back();
      if (!seen.insert(g.address).second) continue;
      auto members = g.members();
      if (!members) (void)members.error().message();
      auto attrs = g.attributes();
      if (attrs) {
        for (const auto& a : attrs.value()) {
          auto text = hdf5::read_string(a);
          if (!text) (void)text.error().message();
        }
      } else {
        (void)attrs.error().message();
      }
      auto children = hdf5::group_children(g);
      if (!children) {
        (void)children.error().message();
        continue;
      }
      for (const hdf5::Dataset& d : children.value().datasets) read_dataset(d);
      for (hdf5::Group& sub : children.value().groups) pending.push_back(std::move(sub));
    }
    return limits_.parallel_reads - parallel_left_;
  }

 private:
  template <typename T>
  void read_typed(const hdf5::Dataset& d, const common::Selection& all) {
    auto seq = d.read_slice<T>(all);
    if (!seq) (void)seq.error().message();
    if (parallel_left_ <= 0) return;
    --parallel_left_;
    auto par = d.read_slice_parallel<T>(all, pool_);
    if (!par) (void)par.error().message();
    // Both reads must agree bit for bit (NaN fill values included), or fail alike.
    if (seq.ok() != par.ok()) __builtin_trap();
    if (seq && par) {
      const auto& a = seq.value().values();
      const auto& b = par.value().values();
      if (a.size() != b.size() || (!a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) != 0)) {
        __builtin_trap();
      }
    }
  }

  void read_dataset(const hdf5::Dataset& d) {
    for (const hdf5::Attribute& a : d.attributes()) {
      hdf5::ResolvedAttribute r = d.resolve_attribute(a);
      auto text = hdf5::read_string(r);
      if (!text) (void)text.error().message();
    }
    if (!affordable(d, limits_.max_read_bytes)) return;
    auto raw = d.read_raw();
    if (!raw) (void)raw.error().message();
    common::Selection all(d.dataspace().dims.size(), common::AxisSelection::All());
    if (const auto* f = d.datatype().as<hdf5::Datatype::FloatingPoint>()) {
      if (f->size == 4) return read_typed<float>(d, all);
      return read_typed<double>(d, all);
    }
    if (const auto* x = d.datatype().as<hdf5::Datatype::FixedPoint>()) {
      switch (x->size) {
        case 1: return x->is_signed ? read_typed<int8_t>(d, all) : read_typed<uint8_t>(d, all);
        case 2: return x->is_signed ? read_typed<int16_t>(d, all) : read_typed<uint16_t>(d, all);
        case 4: return x->is_signed ? read_typed<int32_t>(d, all) : read_typed<uint32_t>(d, all);
        default: return x->is_signed ? read_typed<int64_t>(d, all) : read_typed<uint64_t>(d, all);
      }
    }
    read_typed<double>(d, all);  // every other class must be refused cleanly
  }

  hdf5::WorkerPool& pool_;
  const WalkLimits limits_;
  int parallel_left_ = 0;
};

}  // namespace fuzz_hdf5
