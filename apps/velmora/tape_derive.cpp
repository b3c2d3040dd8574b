#include "apps/velmora/tape_derive.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

common::Result<WindComponent, std::string> open_wind(const common::Result<TapeVariable, std::string>& opened,
                                                     const char* name, uint64_t rows, uint64_t cols,
                                                     uint64_t levels, bool staggered_in_cols) {
  if (!opened.ok()) return common::err(opened.error());
  const TapeVariable& x = *opened;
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
  return WindComponent{&x, r, c, !mass && staggered_in_cols, !mass && !staggered_in_cols};
}

// The part of a wind component's level plane that a band reads: its own rows of the band, and the row after
// the last for a row-staggered component.
uint64_t wind_band_values(const WindComponent& w, const Band& b) {
  const uint64_t nr = b.r1 - b.r0;
  const bool staggered = w.stagger_cols || w.stagger_rows;
  return staggered ? (w.stagger_rows ? nr + 1 : nr) * w.var_cols : b.n;
}

constexpr std::array<const char*, kFrameVariableCount> kFrameVariableNames = {
    "XLAT", "XLONG", "HGT", "T2", "PSFC", "RAINNC", "RAINC", "U10", "V10",
    "P",    "PB",    "QCLOUD", "QICE", "QSNOW", "U", "V",
};
static_assert(kFrameVariableNames.back() != nullptr, "a name for every frame variable");

// The surface planes in the order the frame reads them, all in the first step of its plan.
constexpr FrameVariable kFramePlanes[] = {
    FrameVariable::kHgt,    FrameVariable::kT2,  FrameVariable::kPsfc, FrameVariable::kRainnc,
    FrameVariable::kRainc,  FrameVariable::kU10, FrameVariable::kV10,
};

}  // namespace

common::Result<PressureVolume, std::string> read_pressure_volume(const FrameReads& frame, uint64_t cells) {
  const auto& p = frame.get(FrameVariable::kP);
  if (!p.ok()) return common::err(p.error());
  const auto& pb = frame.get(FrameVariable::kPb);
  if (!pb.ok()) return common::err(pb.error());
  const auto mismatch = [] {
    return common::err(std::string("P/PB must have matching volume shapes with at least two levels"));
  };
  if (p->shape().size() != 3 || p->shape() != pb->shape() || p->shape()[0] < 2) return mismatch();
  const uint64_t levels = p->shape()[0];
  const auto expected = common::checked_mul(cells, levels);
  // Both parts are read over the whole volume, so PB must be as complete as P.
  if (!expected || p->value_count() != *expected || pb->value_count() != *expected) return mismatch();
  return PressureVolume(*p, *pb, levels);
}

uint64_t walk_band_rows(const TapeVariable& p, uint64_t cols) { return p.band_length(1, band_rows(cols)); }

common::Result<ColumnVariables, std::string> open_column_variables(const FrameReads& frame, uint64_t rows,
                                                                   uint64_t cols, uint64_t levels) {
  const uint64_t cells = rows * cols;
  ColumnVariables out;
  const auto& qcloud = frame.get(FrameVariable::kQcloud);
  if (!qcloud.ok()) return common::err(qcloud.error());
  const auto expected = common::checked_mul(levels, cells);
  if (!expected || qcloud->value_count() != *expected) {
    return common::err(std::string("QCLOUD volume does not match pressure"));
  }
  out.parts.push_back(&*qcloud);
  for (const FrameVariable v : {FrameVariable::kQice, FrameVariable::kQsnow}) {
    const LookedUpVariable& extra = frame[v];
    if (!extra.present) continue;
    if (!extra.variable.ok()) return common::err(extra.variable.error());
    if (extra.variable->value_count() != *expected) {
      return common::err(fmt::format("{} volume does not match pressure", extra.variable->name()));
    }
    out.parts.push_back(&*extra.variable);
  }
  if (!frame[FrameVariable::kU].present || !frame[FrameVariable::kV].present) return out;
  auto u = open_wind(frame.get(FrameVariable::kU), "U", rows, cols, levels, true);
  if (!u.ok()) {
    out.wind_error = std::move(u).error();
    return out;
  }
  auto v = open_wind(frame.get(FrameVariable::kV), "V", rows, cols, levels, false);
  if (!v.ok()) {
    out.wind_error = std::move(v).error();
    return out;
  }
  out.winds.push_back(std::move(u).value());
  out.winds.push_back(std::move(v).value());
  return out;
}

ColumnReads::ColumnReads(uint64_t rows, uint64_t cols, PressureVolume pressure, ColumnVariables variables)
    : rows_(rows), cols_(cols), pressure_(pressure), variables_(std::move(variables)) {
  const uint64_t cells = rows * cols;
  const uint64_t levels = pressure_.levels();
  const uint64_t nrows = walk_band_rows(pressure_.p(), cols);
  for (uint64_t r0 = 0; r0 * cols < cells; r0 += nrows) {
    const uint64_t first = r0 * cols;
    bands_.push_back(Band{r0, std::min(rows, r0 + nrows), first, std::min(nrows * cols, cells - first)});
  }
  // Up the columns with three pressure levels at hand, the level, the one above and the one below: each
  // step reads the level above, the first also the bottom level.
  for (uint64_t k = 0; k < levels; ++k) {
    Step step{false, {}};
    if (k == 0) step.reads.push_back({Read::Of::kPressure, 0, 0});
    if (k + 1 < levels) step.reads.push_back({Read::Of::kPressure, 0, k + 1});
    step.reads.push_back({Read::Of::kCondensate, 0, k});
    steps_.push_back(std::move(step));
  }
  if (variables_.winds.size() != 2 || variables_.wind_error) return;
  // Which levels bracket 250 hPa the walk finds out; any may. The pressure there the walk keeps on its way
  // up (walk_columns), so the step reads the winds alone.
  Step wind{true, {}};
  for (uint8_t w = 0; w < 2; ++w) {
    for (uint64_t j = 0; j < levels; ++j) wind.reads.push_back({Read::Of::kWind, w, j});
  }
  steps_.push_back(std::move(wind));
}

template <typename Visit>
void ColumnReads::for_each_range(const Read& read, const Band& band, Visit&& visit) const {
  const uint64_t at = read.level * cells() + band.first;
  switch (read.of) {
    case Read::Of::kPressure:
      visit(pressure_.p(), at, band.n);
      visit(pressure_.pb(), at, band.n);
      return;
    case Read::Of::kCondensate:
      for (const TapeVariable* part : variables_.parts) visit(*part, at, band.n);
      return;
    case Read::Of::kWind: {
      const WindComponent& w = variables_.winds[read.component];
      visit(*w.x, read.level * w.var_rows * w.var_cols + band.r0 * w.var_cols, wind_band_values(w, band));
      return;
    }
  }
}

void ColumnReads::declare(netcdf::ReadPlan& plan) const {
  for (const Band& band : bands_) {
    for (const Step& step : steps_) {
      for (const Read& read : step.reads) {
        for_each_range(read, band, [&](const TapeVariable& x, uint64_t first, uint64_t count) {
          x.declare_range(plan, first, count, step.wind);
        });
      }
      plan.end_step();
    }
  }
}

common::Result<void, std::string> ColumnReads::read(const Read& read, const Band& band, std::vector<double>& out,
                                                   std::vector<double>& scratch) const {
  common::Result<void, std::string> result;
  bool first = true;
  for_each_range(read, band, [&](const TapeVariable& x, uint64_t at, uint64_t count) {
    if (!result.ok()) return;
    if (first) {
      first = false;
      result = x.read_range(at, count, out);
      return;
    }
    result = x.read_range(at, count, scratch);
    if (!result.ok()) return;
    for (size_t i = 0; i < count; ++i) out[i] = out[i] + scratch[i];
  });
  return result;
}

common::Result<FrameColumns, std::string> walk_columns(const std::vector<double>& psfc, const ColumnReads& reads,
                                                       const CloudRowsDone& cloud_rows_done) {
  using Read = ColumnReads::Read;
  const uint64_t cells = reads.cells();
  const uint64_t levels = reads.levels();
  const std::vector<WindComponent>& winds = reads.variables().winds;
  std::optional<std::string> wind_error = reads.variables().wind_error;

  FrameColumns out;
  ColumnWalk& col = out.walk;
  col.cloud.resize(cells);
  col.levels_above_250hpa.assign(cells, 0);
  if (reads.wind()) {
    out.wind.emplace();
    out.wind->u.resize(cells);
    out.wind->v.resize(cells);
  }
  CondensatePathWalk walk;
  std::vector<double> below, here, above, q, scratch;
  std::vector<uint64_t> bracket;
  std::vector<char> used(levels), lost;
  // The pressure of each column's bracket levels, below and above 250 hPa, kept on the walk up.
  std::vector<double> weight, upper, part, mass;
  for (const Band& b : reads.bands()) {
    const uint64_t first = b.first;
    const uint64_t n = b.n;
    const std::vector<ColumnReads::Step>& steps = reads.steps();
    uint64_t* counts = col.levels_above_250hpa.data() + first;
    if (out.wind) {
      bracket.resize(n);
      lost.resize(n);
      weight.resize(n);
      upper.resize(n);
    }
    // Up the columns of the band, a level a step, with the level, the one above and the one below at hand.
    auto failed = [&]() -> common::Result<void, std::string> {
      walk.start(psfc.data() + first, n);
      for (uint64_t k = 0; k < levels; ++k) {
        const bool top = k + 1 == levels;
        for (const Read& r : steps[k].reads) {
          std::vector<double>& into = r.of == Read::Of::kCondensate ? q : r.level == k ? here : above;
          RETURN_IF_ERROR(reads.read(r, b, into, scratch));
        }
        if (out.wind) {
          // The pressure at each column's bracket kept on the way, so the wind pass need not read it.
          count_level_keeping_bracket(k, levels, below.data(), here.data(), above.data(), n, counts,
                                      bracket.data(), lost.data(), weight.data(), upper.data());
        } else {
          count_levels_above_250hpa(here.data(), n, counts);
        }
        walk.add_level(here.data(), top ? below.data() : above.data(), top, q.data());
        std::swap(below, here);
        std::swap(here, above);
      }
      walk.finish(col.cloud.data() + first);
      return {};
    }();
    RETURN_IF_ERROR(failed);
    if (cloud_rows_done) cloud_rows_done(col.cloud.data(), b.r1);
    if (!out.wind) continue;

    auto wind = [&]() -> common::Result<void, std::string> {
      const uint64_t nr = b.r1 - b.r0;
      // The levels that some bracket of the band uses, found once for both components.
      std::fill(used.begin(), used.end(), 0);
      bool any_lost = false;
      for (uint64_t c = 0; c < n; ++c) {
        used[bracket[c]] = 1;
        used[bracket[c] + 1] = 1;
        any_lost = any_lost || lost[c];
      }
      const auto gather = [&](uint64_t j, const double* plane, double* at_below, double* at_above,
                              const char* only) {
        for (uint64_t c = 0; c < n; ++c) {
          if (only && !only[c]) continue;
          if (bracket[c] == j) {
            at_below[c] = plane[c];
          } else if (bracket[c] + 1 == j) {
            at_above[c] = plane[c];
          }
        }
      };
      if (any_lost) {
        for (uint64_t j = 0; j < levels; ++j) {
          if (!used[j]) continue;
          RETURN_IF_ERROR(reads.read(Read{Read::Of::kPressure, 0, j}, b, part, scratch));
          gather(j, part.data(), weight.data(), upper.data(), lost.data());
        }
      }
      // The weight of the upper level, then each component at the bracket's levels and its value.
      for (uint64_t c = 0; c < n; ++c) weight[c] = weight_at_250hpa(weight[c], upper[c]);
      mass.resize(n);
      double* results[2] = {out.wind->u.data() + first, out.wind->v.data() + first};
      const auto done = [&](const Read* r) {
        if (r == nullptr) return;
        double* result = results[r->component];
        for (uint64_t c = 0; c < n; ++c) result[c] = interpolate_at_250hpa(result[c], upper[c], weight[c]);
      };
      const Read* last = nullptr;
      for (const Read& r : steps[levels].reads) {
        if (!used[r.level]) continue;
        if (last && last->component != r.component) done(last);
        last = &r;
        RETURN_IF_ERROR(reads.read(r, b, part, scratch));
        const WindComponent& w = winds[r.component];
        const double* m = part.data();
        if (w.stagger_cols || w.stagger_rows) {
          destagger_plane(part.data(), w.var_cols, nr, reads.cols(), w.stagger_cols, w.stagger_rows, mass.data());
          m = mass.data();
        }
        gather(r.level, m, results[r.component], upper.data(), nullptr);
      }
      done(last);
      return {};
    }();
    if (!wind.ok()) {
      wind_error = std::move(wind).error();
      out.wind.reset();
    }
  }
  if (wind_error) return common::err(std::move(*wind_error));
  return out;
}

FrameReads::FrameReads(const netcdf::NetcdfFile& tape) {
  variables_.reserve(kFrameVariableNames.size());
  for (const char* name : kFrameVariableNames) variables_.push_back(TapeVariable::look_up(tape, name));
}

common::Result<TapeGrid, std::string> FrameReads::read_grid() const {
  return read_tape_grid(get(FrameVariable::kXlat), get(FrameVariable::kXlong));
}

common::Result<std::vector<double>, std::string> FrameReads::read_plane(FrameVariable v, uint64_t cells) const {
  return read_surface_plane(get(v), cells);
}

common::Result<std::vector<double>, std::string> FrameReads::read_rain(uint64_t cells) const {
  return read_rain_total(get(FrameVariable::kRainnc), (*this)[FrameVariable::kRainc], cells);
}

std::optional<ColumnReads> FrameReads::declare(netcdf::ReadPlan& plan) const {
  // A classic tape is read in place: there is nothing to declare.
  if (!plan.needed()) return std::nullopt;
  std::optional<uint64_t> rows, cols;
  const auto& xlat = get(FrameVariable::kXlat);
  const auto& xlong = get(FrameVariable::kXlong);
  if (xlat.ok() && xlong.ok()) {
    if (const auto lat = latitude_read(*xlat); lat.ok()) {
      if (lat->selection) xlat->declare(plan, *lat->selection);
      rows = lat->count;
    }
    if (const auto lon = longitude_read(*xlong); lon.ok()) {
      if (lon->selection) xlong->declare(plan, *lon->selection);
      cols = lon->count;
    }
  }
  for (const FrameVariable v : kFramePlanes) {
    const LookedUpVariable& plane = (*this)[v];
    if (plane.present && plane.variable.ok()) plane.variable->declare_all(plan);
  }
  plan.end_step();
  if (!rows || !cols) return std::nullopt;
  auto pressure = read_pressure_volume(*this, *rows * *cols);
  if (!pressure.ok()) return std::nullopt;
  auto columns = open_column_variables(*this, *rows, *cols, pressure->levels());
  if (!columns.ok()) return std::nullopt;
  ColumnReads walk(*rows, *cols, *pressure, std::move(columns).value());
  walk.declare(plan);
  return walk;
}

}  // namespace velmora
