// The variables a frame reads (the character variable Times apart), in the order they are looked up: the
// coordinates, the surface planes, then the volumes.
#pragma once

#include <cstddef>

namespace velmora {

enum class FrameVariable : size_t {
  kXlat, kXlong, kHgt, kT2, kPsfc, kRainnc, kRainc, kU10, kV10,
  kP, kPb, kQcloud, kQice, kQsnow, kU, kV,
};
inline constexpr size_t kFrameVariableCount = static_cast<size_t>(FrameVariable::kV) + 1;

}  // namespace velmora
