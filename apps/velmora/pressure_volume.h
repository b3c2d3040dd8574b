// The pressure volume of a frame, P + PB: two matching volumes of at least two levels, checked against the
// grid.
#pragma once

#include <cstdint>
#include <string>

#include "apps/velmora/tape.h"
#include "common/result.h"

namespace velmora {

class FrameReads;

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

// P and PB of the frame, checked against a grid of `cells`: P's failure, then PB's, then the shapes'.
common::Result<PressureVolume, std::string> read_pressure_volume(const FrameReads& frame, uint64_t cells);

}  // namespace velmora
