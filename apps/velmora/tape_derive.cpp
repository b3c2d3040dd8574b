#include "apps/velmora/tape_derive.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "apps/velmora/derive.h"
#include "common/checked.h"

namespace velmora {

namespace {

// Cells of one band of the column walks: small enough that the band's planes of every variable stay in
// the cache between reading and use, large enough that a read is one sizeable block of the file.
constexpr uint64_t kBandCells = 32768;

// Bands are whole rows, so that the band of a level is one block of the file, and the band of a
// staggered plane a block of its own rows (and one more).
uint64_t band_rows(uint64_t cols) { return std::max<uint64_t>(1, kBandCells / cols); }

// One wind component on its own grid: the mass grid, or staggered by one column (U) or one row (V).
struct WindComponent {
  TapeVariable x;
  uint64_t var_rows;
  uint64_t var_cols;
  bool stagger_cols;
  bool stagger_rows;
};

common::Result<WindComponent, std::string> open_wind(const netcdf::NetcdfFile& tape, const char* name,
                                                     uint64_t rows, uint64_t cols, uint64_t levels,
                                                     bool staggered_in_cols) {
  ASSIGN_OR_RETURN(TapeVariable x, TapeVariable::open(tape, name));
  const auto shape_error = [name] {
    return common::err(fmt::format("{}: wind shape does not match pressure", name));
  };
  const std::vector<uint64_t>& shape = x.shape();
  if (shape.size() != 3 || shape[0] != levels || !x.holds_its_shape()) return shape_error();
  const uint64_t r = shape[1];
  const uint64_t c = shape[2];
  const bool mass = r == rows && c == cols;
  const bool staggered = staggered_in_cols ? (r == rows && c == cols + 1) : (r == rows + 1 && c == cols);
  if (!mass && !staggered) return shape_error();
  return WindComponent{std::move(x), r, c, !mass && staggered_in_cols, !mass && !staggered_in_cols};
}

}  // namespace

PressureVolume::PressureVolume(TapeVariable p, TapeVariable pb, uint64_t levels, uint64_t cells)
    : p_(std::move(p)), pb_(std::move(pb)), levels_(levels), cells_(cells) {}

common::Result<void, std::string> PressureVolume::read_level(uint64_t k, uint64_t first, uint64_t count,
                                                             std::vector<double>& out) {
  RETURN_IF_ERROR(p_.read_range(k * cells_ + first, count, out));
  RETURN_IF_ERROR(pb_.read_range(k * cells_ + first, count, pb_part_));
  for (size_t i = 0; i < count; ++i) out[i] = out[i] + pb_part_[i];
  return {};
}

common::Result<PressureVolume, std::string> read_pressure_volume(const netcdf::NetcdfFile& tape, uint64_t cells) {
  ASSIGN_OR_RETURN(TapeVariable p, TapeVariable::open(tape, "P"));
  ASSIGN_OR_RETURN(TapeVariable pb, TapeVariable::open(tape, "PB"));
  const auto mismatch = [] {
    return common::err(std::string("P/PB must have matching volume shapes with at least two levels"));
  };
  if (p.shape().size() != 3 || p.shape() != pb.shape() || p.shape()[0] < 2) return mismatch();
  const uint64_t levels = p.shape()[0];
  const auto expected = common::checked_mul(cells, levels);
  // Both parts are read over the whole volume, so PB must be as complete as P.
  if (!expected || p.value_count() != *expected || pb.value_count() != *expected) return mismatch();
  return PressureVolume(std::move(p), std::move(pb), levels, cells);
}

common::Result<ColumnWalk, std::string> cloud_condensate_path(const netcdf::NetcdfFile& tape,
                                                             const std::vector<double>& psfc, uint64_t cols,
                                                             PressureVolume& pressure) {
  const uint64_t cells = psfc.size();
  const uint64_t levels = pressure.levels();
  ASSIGN_OR_RETURN(TapeVariable qcloud, TapeVariable::open(tape, "QCLOUD"));
  const auto expected = common::checked_mul(levels, cells);
  if (!expected || qcloud.value_count() != *expected) {
    return common::err(std::string("QCLOUD volume does not match pressure"));
  }
  std::vector<TapeVariable> parts;
  parts.push_back(std::move(qcloud));
  for (const char* name : {"QICE", "QSNOW"}) {
    if (!tape.variable(name)) continue;
    ASSIGN_OR_RETURN(TapeVariable extra, TapeVariable::open(tape, name));
    if (extra.value_count() != *expected) return common::err(fmt::format("{} volume does not match pressure", name));
    parts.push_back(std::move(extra));
  }

  // Up the columns of one band with three pressure levels at hand: the level, the one above and the one
  // below.
  ColumnWalk out;
  out.cloud.resize(cells);
  out.levels_above_250hpa.assign(cells, 0);
  CondensatePathWalk walk;
  std::vector<double> below, here, above, q, extra;
  const uint64_t band = band_rows(cols) * cols;
  for (uint64_t first = 0; first < cells; first += band) {
    const uint64_t n = std::min(band, cells - first);
    walk.start(psfc.data() + first, n);
    RETURN_IF_ERROR(pressure.read_level(0, first, n, here));
    for (uint64_t k = 0; k < levels; ++k) {
      const bool top = k + 1 == levels;
      if (!top) RETURN_IF_ERROR(pressure.read_level(k + 1, first, n, above));
      RETURN_IF_ERROR(parts[0].read_range(k * cells + first, n, q));
      for (size_t i = 1; i < parts.size(); ++i) {
        RETURN_IF_ERROR(parts[i].read_range(k * cells + first, n, extra));
        for (size_t c = 0; c < n; ++c) q[c] = q[c] + extra[c];
      }
      count_levels_above_250hpa(here.data(), n, out.levels_above_250hpa.data() + first);
      walk.add_level(here.data(), top ? below.data() : above.data(), top, q.data());
      std::swap(below, here);
      std::swap(here, above);
    }
    walk.finish(out.cloud.data() + first);
  }
  return out;
}

common::Result<std::optional<Wind250>, std::string> wind_at_250hpa(const netcdf::NetcdfFile& tape, uint64_t rows,
                                                                    uint64_t cols, PressureVolume& pressure,
                                                                    const std::vector<uint64_t>& levels_above) {
  if (!tape.variable("U") || !tape.variable("V")) return std::optional<Wind250>();
  const uint64_t levels = pressure.levels();
  ASSIGN_OR_RETURN(WindComponent u, open_wind(tape, "U", rows, cols, levels, true));
  ASSIGN_OR_RETURN(WindComponent v, open_wind(tape, "V", rows, cols, levels, false));
  const uint64_t cells = rows * cols;

  Wind250 out;
  out.u.resize(cells);
  out.v.resize(cells);
  const uint64_t nrows = band_rows(cols);
  std::vector<uint64_t> below;
  std::vector<char> used(levels);
  std::vector<double> weight, upper, part, mass;
  for (uint64_t r0 = 0; r0 < rows; r0 += nrows) {
    const uint64_t nr = std::min(nrows, rows - r0);
    const uint64_t first = r0 * cols;
    const uint64_t n = nr * cols;
    // Each cell's bracket, the levels that some bracket of the band uses, and the weight of the upper
    // level, found once for both components.
    below.resize(n);
    std::fill(used.begin(), used.end(), 0);
    for (uint64_t c = 0; c < n; ++c) {
      below[c] = bracket_level(levels_above[first + c], levels);
      used[below[c]] = 1;
      used[below[c] + 1] = 1;
    }
    const auto gather = [&](uint64_t j, const double* plane, double* at_below, double* at_above) {
      for (uint64_t c = 0; c < n; ++c) {
        if (below[c] == j) {
          at_below[c] = plane[c];
        } else if (below[c] + 1 == j) {
          at_above[c] = plane[c];
        }
      }
    };
    weight.resize(n);
    upper.resize(n);
    for (uint64_t j = 0; j < levels; ++j) {
      if (!used[j]) continue;
      RETURN_IF_ERROR(pressure.read_level(j, first, n, part));
      gather(j, part.data(), weight.data(), upper.data());
    }
    for (uint64_t c = 0; c < n; ++c) weight[c] = weight_at_250hpa(weight[c], upper[c]);

    for (auto [w, result] : {std::pair{&u, out.u.data() + first}, std::pair{&v, out.v.data() + first}}) {
      const bool staggered = w->stagger_cols || w->stagger_rows;
      const uint64_t plane = w->var_rows * w->var_cols;
      // A row-staggered band needs the row after its last.
      const uint64_t var_values = staggered ? (w->stagger_rows ? nr + 1 : nr) * w->var_cols : n;
      mass.resize(n);
      for (uint64_t j = 0; j < levels; ++j) {
        if (!used[j]) continue;
        RETURN_IF_ERROR(w->x.read_range(j * plane + r0 * w->var_cols, var_values, part));
        const double* m = part.data();
        if (staggered) {
          destagger_plane(part.data(), w->var_cols, nr, cols, w->stagger_cols, w->stagger_rows, mass.data());
          m = mass.data();
        }
        gather(j, m, result, upper.data());
      }
      for (uint64_t c = 0; c < n; ++c) result[c] = interpolate_at_250hpa(result[c], upper[c], weight[c]);
    }
  }
  return std::optional<Wind250>(std::move(out));
}

}  // namespace velmora
