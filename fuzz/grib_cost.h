// Grids whose cost the GRIB harnesses leave out, shared by the decoder and converter harnesses.
//
// A constant field (0 bits per value) may declare up to the decoder's bound of about 100 M points in a
// hundred bytes, and the decoder then honestly builds that many values and points: gigabytes and seconds by
// design, not a fault. Grids between kFuzzMaxPoints and that bound are left out; larger ones still go
// through, and must be refused before any allocation. A grid of kFuzzMaxPoints takes every path a larger
// one takes (a mutated message rarely carries more than a few thousand values anyway), and its values and
// points are placed in well under a millisecond; at the earlier 2^18 points every grown corpus filled up
// with grids that cost milliseconds each and the fuzzer ran at a few hundred inputs a second.
//
// Gaussian latitudes cost O(N^2) whatever the window. Both editions refuse N above 8192 (a 150-byte GRIB1
// file with N = 22786 once took 16 s, fuzz/regressions/grib1_fuzz/); up to that bound they take seconds
// under the sanitizers, so grids with N between kFuzzMaxGaussianN and that bound are not placed (their
// values are still unpacked where the harness can tell the two apart). Larger N still go through, to be
// refused before the latitudes are computed.
//
// A JPEG 2000 codestream declares its own tiling, and OpenJPEG's header read alone costs about 0.05 ms per
// tile, up to the 65535 tiles the standard allows: a few seconds under the sanitizers. The decoder refuses
// more tiles than samples and more samples than the field can take (fuzz/regressions/grib2_fuzz/), so the
// remaining cost is bounded; codestreams above kFuzzMaxJpeg2000Tiles tiles are not unpacked here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "grib/gaussian.h"
#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"
#include "grib/grib2/parser.h"
#include "grib/grib2/unpack.h"

namespace fuzz_grib {

inline constexpr uint64_t kFuzzMaxPoints = 1u << 12;
inline constexpr uint32_t kFuzzMaxGaussianN = 128;

inline bool costly_points(uint64_t n, uint64_t bound) { return n > kFuzzMaxPoints && n <= bound; }

inline bool costly_gaussian_n(uint64_t n) { return n > kFuzzMaxGaussianN && n <= grib::detail::kMaxGaussianN; }

// Values the grid's unpacking would build at a cost left out above.
inline bool costly_values(const grib::Grib1Grid& grid) {
  return costly_points(grid.point_count(), grib::kGrib1MaxPoints);
}

// Points the grid's placement would compute at a cost left out above.
inline bool costly_grid(const grib::Grib1Grid& grid) {
  if (costly_values(grid)) return true;
  const auto* g = std::get_if<grib::Grib1Gaussian>(&grid.value);
  return g != nullptr && costly_gaussian_n(g->n);
}

// The largest point count any step may derive for the grid: the declared one, the product of the
// dimensions and the sum of a reduced grid's row lengths.
inline uint64_t largest_point_count(const grib::Grib2GridDefinition& g) {
  uint64_t n = std::max<uint64_t>(g.number_of_points, uint64_t{g.ni} * g.nj);
  if (g.pl) n = std::max(n, std::accumulate(g.pl->begin(), g.pl->end(), uint64_t{0}));
  return n;
}

inline bool costly_grid(const grib::Grib2GridDefinition& g) {
  return costly_points(largest_point_count(g), grib::kGrib2MaxPoints) || costly_gaussian_n(g.n);
}

inline constexpr uint64_t kFuzzMaxJpeg2000Tiles = 256;

// Area and tile count of the first image-size marker (SIZ) of a JPEG 2000 payload; nothing without one.
struct Jpeg2000Extent {
  uint64_t area = 0;
  uint64_t tiles = 0;
};

inline std::optional<Jpeg2000Extent> jpeg2000_extent(std::span<const uint8_t> p) {
  auto be32 = [&](size_t at) {
    return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | uint32_t{p[at + 3]};
  };
  for (size_t i = 0; i + 38 <= p.size(); ++i) {
    if (p[i] != 0xFF || p[i + 1] != 0x51) continue;
    // FF51, Lsiz, Rsiz, then Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz, YTOsiz.
    const uint64_t x = be32(i + 6), y = be32(i + 10), x0 = be32(i + 14), y0 = be32(i + 18);
    const uint64_t tw = be32(i + 22), th = be32(i + 26), tx0 = be32(i + 30), ty0 = be32(i + 34);
    Jpeg2000Extent e;
    e.area = (x > x0 ? x - x0 : 0) * (y > y0 ? y - y0 : 0);
    const uint64_t across = tw ? (x > tx0 ? (x - tx0 + tw - 1) / tw : 0) : UINT32_MAX;
    const uint64_t down = th ? (y > ty0 ? (y - ty0 + th - 1) / th : 0) : UINT32_MAX;
    e.tiles = across * down;
    return e;
  }
  return std::nullopt;
}

inline bool costly_field(const grib::Grib2Field& f) {
  if (costly_grid(f.grid)) return true;
  if (f.packing.template_number != 40) return false;
  const auto e = jpeg2000_extent(f.data);
  return e && e->tiles > kFuzzMaxJpeg2000Tiles;
}

// True when some message of the file, read either way, has a grid left out above.
inline bool costly_file(std::span<const uint8_t> bytes) {
  std::vector<std::string> warnings;
  if (auto m1 = grib::parse_grib1_messages(bytes, &warnings)) {
    for (const auto& m : m1.value()) {
      if (m.gds && costly_grid(m.gds->grid)) return true;
    }
  }
  if (auto m2 = grib::parse_grib2_fields(bytes)) {
    for (const auto& f : m2.value()) {
      if (costly_field(f)) return true;
    }
  }
  return false;
}

}  // namespace fuzz_grib
