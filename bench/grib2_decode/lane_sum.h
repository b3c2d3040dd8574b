// The decoders' checksum: eight independent sums (value i of a field into lane i % 8, missing values left
// out) added in a fixed order at the end. eccodes_peer.c runs the same loop, so the checksum lines compare;
// one serial sum would time the adder's latency rather than the decoder.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

class LaneSum {
 public:
  void add(const std::vector<double>& values) {
    const double* v = values.data();
    const size_t n = values.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      for (size_t k = 0; k < 8; ++k) lanes_[k] += std::isnan(v[i + k]) ? 0.0 : v[i + k];
    }
    for (; i < n; ++i) lanes_[i % 8] += std::isnan(v[i]) ? 0.0 : v[i];
  }

  double total() const {
    return ((lanes_[0] + lanes_[1]) + (lanes_[2] + lanes_[3])) + ((lanes_[4] + lanes_[5]) + (lanes_[6] + lanes_[7]));
  }

 private:
  double lanes_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

}  // namespace bench
