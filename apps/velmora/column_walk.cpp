/*
 * Goes through the frame band by band: each band is walked up its levels for the cloud path and
 * the level counts, then, if winds are wanted, both components are read at the bracketing levels
 * and interpolated. The walk leaves each column's bracket and its pressures in band-sized buffers
 * that the wind part uses up, so the two must alternate. A walk failure returns at once; a wind
 * failure waits until the last band has been walked.
 */
#include "apps/velmora/column_walk.h"

#include <algorithm>
#include <utility>

#include "apps/velmora/derive.h"

namespace velmora {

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
  // `lost` marks the columns whose bracket pressures had already left the three level buffers when
  // the bracket moved.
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
    auto walked = [&]() -> common::Result<void, std::string> {
      walk.start(psfc.data() + first, n);
      for (uint64_t k = 0; k < levels; ++k) {
        const bool top = k + 1 == levels;
        for (const Read& r : steps[k].reads) {
          // At k = 0 level 0 goes into `here` and level 1 into `above`; later steps read into
          // `above` alone, as the swaps have already filled `here`.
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
        // `below` takes this level, `here` the next one, and `above` the spent buffer, which the
        // next read overwrites; no values are copied.
        std::swap(below, here);
        std::swap(here, above);
      }
      walk.finish(col.cloud.data() + first);
      return {};
    }();
    RETURN_IF_ERROR(walked);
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
      // Hands one level's plane to the columns whose bracket touches it, as their lower or upper
      // value; with `only`, unmarked columns keep what they have.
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
      // Only the lost columns take their pressures from this second read; for the others those
      // kept by the walk stand.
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
      // The lower level's wind waits in the result plane itself and the upper level's in `upper`,
      // whose pressures are no longer needed once the weights are made.
      double* results[2] = {out.wind->u.data() + first, out.wind->v.data() + first};
      const auto done = [&](const Read* r) {
        if (r == nullptr) return;
        double* result = results[r->component];
        for (uint64_t c = 0; c < n; ++c) result[c] = interpolate_at_250hpa(result[c], upper[c], weight[c]);
      };
      const Read* last = nullptr;
      for (const Read& r : steps[levels].reads) {
        if (!used[r.level]) continue;
        // Both components share `upper`, so U must be interpolated before V's first level
        // overwrites it.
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
    // Dropping the winds makes later bands count levels only, while the walk goes on: a walk
    // failure in a later band is still returned ahead of this one.
    if (!wind.ok()) {
      wind_error = std::move(wind).error();
      out.wind.reset();
    }
  }
  if (wind_error) return common::err(std::move(*wind_error));
  return out;
}

}  // namespace velmora
