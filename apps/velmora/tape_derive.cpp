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

namespace {

// Rows per band: on a chunked P whole blocks of its chunk rows, as many as make about kBandCells (at least
// one), so that a band is done with every chunk it touches; otherwise band_rows.
uint64_t rows_per_band(const TapeVariable& p, uint64_t cols) {
  const uint64_t base = band_rows(cols);
  const auto chunk = p.chunk_shape();
  if (!chunk || chunk->size() != 3 || (*chunk)[1] == 0) return base;
  const uint64_t block = (*chunk)[1];
  return std::max<uint64_t>(1, base / block) * block;
}

common::Selection level_band(uint64_t k0, uint64_t k1, uint64_t r0, uint64_t r1) {
  return {common::AxisSelection::Slice(k0, k1), common::AxisSelection::Slice(r0, r1), common::AxisSelection::All()};
}

}  // namespace

common::Result<FrameColumns, std::string> walk_columns(const netcdf::NetcdfFile& tape, const std::vector<double>& psfc,
                                                       uint64_t rows, uint64_t cols, PressureVolume& pressure,
                                                       const CloudRowsDone& cloud_rows_done) {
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
  // The winds are opened now but a failure to is reported after the walk, where the wind pass comes.
  const bool has_wind = tape.variable("U") && tape.variable("V");
  std::optional<std::string> wind_error;
  std::vector<WindComponent> winds;
  if (has_wind) {
    auto u = open_wind(tape, "U", rows, cols, levels, true);
    if (!u.ok()) {
      wind_error = std::move(u).error();
    } else {
      auto v = open_wind(tape, "V", rows, cols, levels, false);
      if (!v.ok()) {
        wind_error = std::move(v).error();
      } else {
        winds.push_back(std::move(u).value());
        winds.push_back(std::move(v).value());
      }
    }
  }

  const TapeVariable& p = pressure.p();
  const std::optional<std::vector<uint64_t>> p_chunk = p.chunk_shape();
  // Levels per block of P's chunks: the walk decodes a block's chunks ahead when it reaches the block.
  const uint64_t level_block = p_chunk && p_chunk->size() == 3 && (*p_chunk)[0] > 0 ? (*p_chunk)[0] : 0;
  // Mixing ratios on P's grid are let go of level by level; others stay held until the walk ends.
  std::vector<const TapeVariable*> on_grid;
  for (const TapeVariable& q : parts) {
    if (q.shape() == p.shape()) on_grid.push_back(&q);
  }
  const netcdf::ChunkHold hold = tape.hold_chunks();

  FrameColumns out;
  ColumnWalk& col = out.walk;
  col.cloud.resize(cells);
  col.levels_above_250hpa.assign(cells, 0);
  if (has_wind && !wind_error) {
    out.wind.emplace();
    out.wind->u.resize(cells);
    out.wind->v.resize(cells);
  }
  CondensatePathWalk walk;
  std::vector<double> below, here, above, q, extra;
  std::vector<uint64_t> bracket;
  std::vector<char> used(levels);
  std::vector<double> weight, upper, part, mass;
  std::vector<netcdf::VariablePrefetch> ahead;
  const uint64_t nrows = rows_per_band(p, cols);
  // The chunks of a block of levels of one band: the pressure of the level above the block's last comes
  // with it.
  const auto block_chunks = [&](uint64_t k, uint64_t r0, uint64_t r1) {
    std::vector<netcdf::VariablePrefetch> wanted;
    const uint64_t k1 = std::min(levels, k + level_block);
    const uint64_t kp = std::min(levels, k1 + 1);
    wanted.push_back(p.prefetch(level_band(k, kp, r0, r1)));
    wanted.push_back(pressure.pb().prefetch(level_band(k, kp, r0, r1)));
    for (const TapeVariable* x : on_grid) wanted.push_back(x->prefetch(level_band(k, k1, r0, r1)));
    return wanted;
  };
  // While a block is walked the workers decode the next one (the next levels of the band, or the first
  // of the next band); the walk's reads wait for a chunk still decoding or decode it themselves.
  netcdf::ChunksAhead this_block, next_block;
  uint64_t next_k = UINT64_MAX, next_r0 = UINT64_MAX;
  for (uint64_t r0 = 0; r0 * cols < cells; r0 += nrows) {
    const uint64_t first = r0 * cols;
    const uint64_t n = std::min(nrows * cols, cells - first);
    const uint64_t r1 = std::min(rows, r0 + nrows);

    // Up the columns of the band with three pressure levels at hand: the level, the one above and the
    // one below.
    walk.start(psfc.data() + first, n);
    for (uint64_t k = 0; k < levels; ++k) {
      if (level_block && k % level_block == 0) {
        if (next_k == k && next_r0 == r0) {
          this_block = std::move(next_block);
        } else {
          netcdf::prefetch_chunks(block_chunks(k, r0, r1));
        }
        next_k = k + level_block < levels ? k + level_block : 0;
        next_r0 = k + level_block < levels ? r0 : r1;
        if (next_r0 < rows) {
          next_block = netcdf::prefetch_chunks_ahead(block_chunks(next_k, next_r0, std::min(rows, next_r0 + nrows)));
        }
      }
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
      // The block's decodes are settled before any of its chunks is let go of: a decode of the block that
      // no worker has started yet (its chunk read by the walk meanwhile) would otherwise run after the
      // release and decode that chunk a second time. Every chunk the walk has read is still held here,
      // so what is left of the block finds it at hand; the rest is decoded now, once, and held.
      this_block = netcdf::ChunksAhead();
      for (const TapeVariable* x : on_grid) x->release_chunks_before({k + 1, r1, UINT64_MAX});
    }
    walk.finish(col.cloud.data() + first);
    if (cloud_rows_done) cloud_rows_done(col.cloud.data(), r1);

    if (out.wind) {
      auto wind = [&]() -> common::Result<void, std::string> {
        const uint64_t nr = r1 - r0;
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
        ahead.clear();
        for (const WindComponent& w : winds) {
          const uint64_t var_r1 = std::min(w.var_rows, w.stagger_rows ? r1 + 1 : r1);
          for (uint64_t j = 0; j < levels; ++j) {
            if (used[j]) ahead.push_back(w.x.prefetch(level_band(j, j + 1, r0, var_r1)));
          }
        }
        netcdf::prefetch_chunks(ahead);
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
        return {};
      }();
      if (!wind.ok()) {
        wind_error = std::move(wind).error();
        out.wind.reset();
      }
      for (const WindComponent& w : winds) w.x.release_chunks_before({UINT64_MAX, r1, UINT64_MAX});
    }
    p.release_chunks_before({UINT64_MAX, r1, UINT64_MAX});
    pressure.pb().release_chunks_before({UINT64_MAX, r1, UINT64_MAX});
  }
  if (wind_error) return common::err(std::move(*wind_error));
  return out;
}

}  // namespace velmora
