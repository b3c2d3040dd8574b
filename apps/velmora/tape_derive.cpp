#include "apps/velmora/tape_derive.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "apps/velmora/derive.h"
#include "common/checked.h"

namespace velmora {

namespace {

// One wind component on its own grid: the mass grid, or staggered by one column (U) or one row (V).
struct WindComponent {
  LevelPlanes planes;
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
  return WindComponent{LevelPlanes(std::move(x), r * c), c, !mass && staggered_in_cols,
                       !mass && !staggered_in_cols};
}

}  // namespace

PressureVolume::PressureVolume(TapeVariable p, TapeVariable pb, uint64_t levels, uint64_t cells)
    : levels_(levels), p_(std::move(p), cells), pb_(std::move(pb), cells) {}

common::Result<void, std::string> PressureVolume::read_level(uint64_t k, std::vector<double>& out) {
  RETURN_IF_ERROR(p_.read(k, out));
  RETURN_IF_ERROR(pb_.read(k, pb_plane_));
  const size_t n = std::min(out.size(), pb_plane_.size());
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = out[i] + pb_plane_[i];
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
                                                             const std::vector<double>& psfc,
                                                             PressureVolume& pressure) {
  const uint64_t cells = psfc.size();
  const uint64_t levels = pressure.levels();
  ASSIGN_OR_RETURN(TapeVariable qcloud, TapeVariable::open(tape, "QCLOUD"));
  const auto expected = common::checked_mul(levels, cells);
  if (!expected || qcloud.value_count() != *expected) {
    return common::err(std::string("QCLOUD volume does not match pressure"));
  }
  std::vector<LevelPlanes> parts;
  parts.emplace_back(std::move(qcloud), cells);
  for (const char* name : {"QICE", "QSNOW"}) {
    if (!tape.variable(name)) continue;
    ASSIGN_OR_RETURN(TapeVariable extra, TapeVariable::open(tape, name));
    if (extra.value_count() != *expected) return common::err(fmt::format("{} volume does not match pressure", name));
    parts.emplace_back(std::move(extra), cells);
  }

  // Up the columns with three pressure planes at hand: the level, the one above and the one below.
  ColumnWalk out;
  out.levels_above_250hpa.assign(cells, 0);
  CondensatePathWalk walk(psfc);
  std::vector<double> below, here, above, q, extra;
  RETURN_IF_ERROR(pressure.read_level(0, here));
  for (uint64_t k = 0; k < levels; ++k) {
    const bool top = k + 1 == levels;
    if (!top) RETURN_IF_ERROR(pressure.read_level(k + 1, above));
    RETURN_IF_ERROR(parts[0].read(k, q));
    for (size_t i = 1; i < parts.size(); ++i) {
      RETURN_IF_ERROR(parts[i].read(k, extra));
      for (size_t c = 0; c < cells; ++c) q[c] = q[c] + extra[c];
    }
    count_levels_above_250hpa(here.data(), cells, out.levels_above_250hpa.data());
    walk.add_level(here.data(), top ? below.data() : above.data(), top, q.data());
    std::swap(below, here);
    std::swap(here, above);
  }
  out.cloud = std::move(walk).finish();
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

  // Each cell's bracket, the levels that some bracket uses, and the weight of the upper level, found
  // once for both components.
  std::vector<uint64_t> below(cells);
  std::vector<char> used(levels, 0);
  for (uint64_t c = 0; c < cells; ++c) {
    below[c] = bracket_level(levels_above[c], levels);
    used[below[c]] = 1;
    used[below[c] + 1] = 1;
  }
  const auto gather = [&](uint64_t j, const double* plane, double* at_below, double* at_above) {
    for (uint64_t c = 0; c < cells; ++c) {
      if (below[c] == j) {
        at_below[c] = plane[c];
      } else if (below[c] + 1 == j) {
        at_above[c] = plane[c];
      }
    }
  };
  std::vector<double> weight(cells), upper(cells), plane, mass(cells);
  for (uint64_t j = 0; j < levels; ++j) {
    if (!used[j]) continue;
    RETURN_IF_ERROR(pressure.read_level(j, plane));
    gather(j, plane.data(), weight.data(), upper.data());
  }
  for (uint64_t c = 0; c < cells; ++c) weight[c] = weight_at_250hpa(weight[c], upper[c]);

  Wind250 out;
  for (auto [component, result] : {std::pair{&u, &out.u}, std::pair{&v, &out.v}}) {
    result->assign(cells, 0.0);
    for (uint64_t j = 0; j < levels; ++j) {
      if (!used[j]) continue;
      RETURN_IF_ERROR(component->planes.read(j, plane));
      const double* m = plane.data();
      if (component->stagger_cols || component->stagger_rows) {
        destagger_plane(plane.data(), component->var_cols, rows, cols, component->stagger_cols,
                        component->stagger_rows, mass.data());
        m = mass.data();
      }
      gather(j, m, result->data(), upper.data());
    }
    for (uint64_t c = 0; c < cells; ++c) (*result)[c] = interpolate_at_250hpa((*result)[c], upper[c], weight[c]);
  }
  return std::optional<Wind250>(std::move(out));
}

}  // namespace velmora
