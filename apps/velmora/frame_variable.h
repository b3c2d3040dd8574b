// The variables a frame reads (the character variable Times apart), in the order they are looked up: the
// coordinates, the surface planes, then the volumes. One list gives the enum, its count and the names the
// tape spells them with, so that a variable added or moved cannot be looked up under another's name.
#pragma once

#include <array>
#include <cstddef>

namespace velmora {

// X(enumerator, name in the tape), in lookup order.
#define VELMORA_FRAME_VARIABLES(X)                                                                         \
  X(kXlat, "XLAT") X(kXlong, "XLONG") X(kHgt, "HGT") X(kT2, "T2") X(kPsfc, "PSFC") X(kRainnc, "RAINNC")     \
  X(kRainc, "RAINC") X(kU10, "U10") X(kV10, "V10") X(kP, "P") X(kPb, "PB") X(kQcloud, "QCLOUD")             \
  X(kQice, "QICE") X(kQsnow, "QSNOW") X(kU, "U") X(kV, "V")

enum class FrameVariable : size_t {
#define VELMORA_FRAME_VARIABLE_ENUMERATOR(id, name) id,
  VELMORA_FRAME_VARIABLES(VELMORA_FRAME_VARIABLE_ENUMERATOR)
#undef VELMORA_FRAME_VARIABLE_ENUMERATOR
};

// The tape's name of each frame variable, indexed by the enum.
inline constexpr std::array kFrameVariableNames = {
#define VELMORA_FRAME_VARIABLE_NAME(id, name) name,
    VELMORA_FRAME_VARIABLES(VELMORA_FRAME_VARIABLE_NAME)
#undef VELMORA_FRAME_VARIABLE_NAME
};
inline constexpr size_t kFrameVariableCount = kFrameVariableNames.size();

constexpr const char* frame_variable_name(FrameVariable v) { return kFrameVariableNames[static_cast<size_t>(v)]; }

}  // namespace velmora
