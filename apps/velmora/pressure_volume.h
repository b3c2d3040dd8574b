// The pressure volume of a frame, P + PB: two matching volumes of at least two levels, checked against the
// grid before anything of them is read. The column walk reads the volume a band and a level at a time
// (column_reads.h); this file only says whether it can.
#pragma once

#include <cstdint>
#include <string>

#include "apps/velmora/tape.h"
#include "common/result.h"

namespace velmora {

// The checked pair. The variables stay with their owner.
class PressureVolume {
 public:
  PressureVolume(const TapeVariable& p, const TapeVariable& pb, uint64_t levels) : p_(&p), pb_(&pb), levels_(levels) {}

  uint64_t levels() const { return levels_; }
  const TapeVariable& p() const { return *p_; }
  const TapeVariable& pb() const { return *pb_; }

 private:
  const TapeVariable* p_;
  const TapeVariable* pb_;
  uint64_t levels_;
};

// P and PB, as looked up, checked against a grid of `cells`: P's failure, then PB's, then the shapes'.
common::Result<PressureVolume, std::string> check_pressure_volume(const common::Result<TapeVariable, std::string>& p,
                                                                  const common::Result<TapeVariable, std::string>& pb,
                                                                  uint64_t cells);

}  // namespace velmora
