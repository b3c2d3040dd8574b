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

uint64_t walk_band_rows(const PressureVolume& pressure, uint64_t cols) {
  return pressure.p().band_length(1, band_rows(cols));
}

common::Result<ColumnVariables, std::string> open_column_variables(const netcdf::NetcdfFile& tape, uint64_t rows,
                                                                   uint64_t cols, uint64_t levels) {
  const uint64_t cells = rows * cols;
  ColumnVariables out;
  ASSIGN_OR_RETURN(TapeVariable qcloud, TapeVariable::open(tape, "QCLOUD"));
  const auto expected = common::checked_mul(levels, cells);
  if (!expected || qcloud.value_count() != *expected) {
    return common::err(std::string("QCLOUD volume does not match pressure"));
  }
  out.parts.push_back(std::move(qcloud));
  for (const char* name : {"QICE", "QSNOW"}) {
    ASSIGN_OR_RETURN(const bool there, tape_has(tape, name));
    if (!there) continue;
    ASSIGN_OR_RETURN(TapeVariable extra, TapeVariable::open(tape, name));
    if (extra.value_count() != *expected) return common::err(fmt::format("{} volume does not match pressure", name));
    out.parts.push_back(std::move(extra));
  }
  ASSIGN_OR_RETURN(const bool u_there, tape_has(tape, "U"));
  ASSIGN_OR_RETURN(const bool v_there, tape_has(tape, "V"));
  if (!u_there || !v_there) return out;
  auto u = open_wind(tape, "U", rows, cols, levels, true);
  if (!u.ok()) {
    out.wind_error = std::move(u).error();
    return out;
  }
  auto v = open_wind(tape, "V", rows, cols, levels, false);
  if (!v.ok()) {
    out.wind_error = std::move(v).error();
    return out;
  }
  out.winds.push_back(std::move(u).value());
  out.winds.push_back(std::move(v).value());
  return out;
}

namespace {

// Where a band of the walk lies: rows r0 .. r1 - 1, cells first .. first + n - 1 of a plane.
struct Band {
  uint64_t r0, r1, first, n;
};

template <typename Visit>
void for_each_band(uint64_t rows, uint64_t cols, uint64_t cells, uint64_t nrows, Visit&& visit) {
  for (uint64_t r0 = 0; r0 * cols < cells; r0 += nrows) {
    const uint64_t first = r0 * cols;
    visit(Band{r0, std::min(rows, r0 + nrows), first, std::min(nrows * cols, cells - first)});
  }
}

// The part of a wind component's level plane that a band reads: its own rows of the band, and the row after
// the last for a row-staggered component.
uint64_t wind_band_values(const WindComponent& w, const Band& b) {
  const uint64_t nr = b.r1 - b.r0;
  const bool staggered = w.stagger_cols || w.stagger_rows;
  return staggered ? (w.stagger_rows ? nr + 1 : nr) * w.var_cols : b.n;
}

}  // namespace

common::Result<FrameColumns, std::string> walk_columns(const std::vector<double>& psfc, uint64_t rows, uint64_t cols,
                                                       PressureVolume& pressure, const ColumnVariables& variables,
                                                       const CloudRowsDone& cloud_rows_done) {
  const uint64_t cells = psfc.size();
  const uint64_t levels = pressure.levels();
  const std::vector<TapeVariable>& parts = variables.parts;
  const std::vector<WindComponent>& winds = variables.winds;
  std::optional<std::string> wind_error = variables.wind_error;

  FrameColumns out;
  ColumnWalk& col = out.walk;
  col.cloud.resize(cells);
  col.levels_above_250hpa.assign(cells, 0);
  if (winds.size() == 2 && !wind_error) {
    out.wind.emplace();
    out.wind->u.resize(cells);
    out.wind->v.resize(cells);
  }
  CondensatePathWalk walk;
  std::vector<double> below, here, above, q, extra;
  std::vector<uint64_t> bracket;
  std::vector<char> used(levels);
  std::vector<double> weight, upper, part, mass;
  common::Result<void, std::string> failed;
  for_each_band(rows, cols, cells, walk_band_rows(pressure, cols), [&](const Band& b) {
    if (!failed.ok()) return;
    const uint64_t first = b.first;
    const uint64_t n = b.n;
    // Up the columns of the band with three pressure levels at hand: the level, the one above and the
    // one below.
    failed = [&]() -> common::Result<void, std::string> {
      walk.start(psfc.data() + first, n);
      for (uint64_t k = 0; k < levels; ++k) {
        if (k == 0) RETURN_IF_ERROR(pressure.read_level(0, first, n, here));
        const bool top = k + 1 == levels;
        if (!top) RETURN_IF_ERROR(pressure.read_level(k + 1, first, n, above));
        RETURN_IF_ERROR(parts[0].read_range(k * cells + first, n, q));
        for (size_t i = 1; i < parts.size(); ++i) {
          RETURN_IF_ERROR(parts[i].read_range(k * cells + first, n, extra));
          for (size_t c = 0; c < n; ++c) q[c] = q[c] + extra[c];
        }
        count_levels_above_250hpa(here.data(), n, col.levels_above_250hpa.data() + first);
        walk.add_level(here.data(), top ? below.data() : above.data(), top, q.data());
        std::swap(below, here);
        std::swap(here, above);
      }
      walk.finish(col.cloud.data() + first);
      return {};
    }();
    if (failed.ok() && cloud_rows_done) cloud_rows_done(col.cloud.data(), b.r1);
    if (!failed.ok() || !out.wind) return;

    auto wind = [&]() -> common::Result<void, std::string> {
      const uint64_t nr = b.r1 - b.r0;
      // Each cell's bracket, the levels that some bracket of the band uses, and the weight of the upper
      // level, found once for both components.
      bracket.resize(n);
      std::fill(used.begin(), used.end(), 0);
      for (uint64_t c = 0; c < n; ++c) {
        bracket[c] = bracket_level(col.levels_above_250hpa[first + c], levels);
        used[bracket[c]] = 1;
        used[bracket[c] + 1] = 1;
      }
      const auto gather = [&](uint64_t j, const double* plane, double* at_below, double* at_above) {
        for (uint64_t c = 0; c < n; ++c) {
          if (bracket[c] == j) {
            at_below[c] = plane[c];
          } else if (bracket[c] + 1 == j) {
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

      for (auto [w, result] : {std::pair{&winds[0], out.wind->u.data() + first},
                               std::pair{&winds[1], out.wind->v.data() + first}}) {
        const bool staggered = w->stagger_cols || w->stagger_rows;
        const uint64_t plane = w->var_rows * w->var_cols;
        mass.resize(n);
        for (uint64_t j = 0; j < levels; ++j) {
          if (!used[j]) continue;
          RETURN_IF_ERROR(w->x.read_range(j * plane + b.r0 * w->var_cols, wind_band_values(*w, b), part));
          const double* m = part.data();
          if (staggered) {
            destagger_plane(part.data(), w->var_cols, nr, cols, w->stagger_cols, w->stagger_rows, mass.data());
            m = mass.data();
          }
          gather(j, m, result, upper.data());
        }
        for (uint64_t c = 0; c < n; ++c) result[c] = interpolate_at_250hpa(result[c], upper[c], weight[c]);
      }
      return {};
    }();
    if (!wind.ok()) {
      wind_error = std::move(wind).error();
      out.wind.reset();
    }
  });
  RETURN_IF_ERROR(failed);
  if (wind_error) return common::err(std::move(*wind_error));
  return out;
}

void declare_frame_reads(const netcdf::NetcdfFile& tape, netcdf::ReadPlan& plan) {
  // A classic tape is read in place; looking its variables up twice would only cost time.
  if (!plan.needed()) return;
  const auto grid = declare_tape_grid(tape, plan);
  for (const char* name : {"HGT", "T2", "PSFC", "RAINNC", "RAINC", "U10", "V10"}) {
    declare_surface_plane(tape, name, plan);
  }
  plan.end_step();
  if (!grid) return;
  const auto [rows, cols] = *grid;
  const uint64_t cells = rows * cols;
  auto opened = read_pressure_volume(tape, cells);
  if (!opened.ok()) return;
  const PressureVolume& pressure = opened.value();
  const uint64_t levels = pressure.levels();
  auto columns = open_column_variables(tape, rows, cols, levels);
  if (!columns.ok()) return;
  const ColumnVariables& v = columns.value();
  const bool wind = v.winds.size() == 2 && !v.wind_error;
  const auto level = [&](uint64_t k, const Band& b, bool maybe) {
    pressure.p().declare_range(plan, k * cells + b.first, b.n, maybe);
    pressure.pb().declare_range(plan, k * cells + b.first, b.n, maybe);
  };
  for_each_band(rows, cols, cells, walk_band_rows(pressure, cols), [&](const Band& b) {
    for (uint64_t k = 0; k < levels; ++k) {
      if (k == 0) level(0, b, false);
      if (k + 1 < levels) level(k + 1, b, false);
      for (const TapeVariable& part : v.parts) part.declare_range(plan, k * cells + b.first, b.n);
      plan.end_step();
    }
    if (!wind) return;
    // Only the levels that bracket 250 hPa somewhere in the band are read, which the walk finds out.
    for (uint64_t j = 0; j < levels; ++j) level(j, b, true);
    for (const WindComponent& w : v.winds) {
      const uint64_t plane = w.var_rows * w.var_cols;
      for (uint64_t j = 0; j < levels; ++j) {
        w.x.declare_range(plan, j * plane + b.r0 * w.var_cols, wind_band_values(w, b), true);
      }
    }
    plan.end_step();
  });
}

}  // namespace velmora
