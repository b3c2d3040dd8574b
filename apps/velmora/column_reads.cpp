#include "apps/velmora/column_reads.h"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

// Cells of one band of the column walks: small enough that the band's planes of every variable stay in
// the cache between reading and use, large enough that a read is one sizeable block of the file.
constexpr uint64_t kBandCells = 32768;

// Bands are whole rows, so that the band of a level is one block of the file, and the band of a
// staggered plane a block of its own rows (and one more).
uint64_t band_rows(uint64_t cols) { return std::max<uint64_t>(1, kBandCells / cols); }

// The part of a wind component's level plane that a band reads: its own rows of the band, and the row after
// the last for a row-staggered component.
uint64_t wind_band_values(const WindComponent& w, const Band& b) {
  const uint64_t nr = b.r1 - b.r0;
  const bool staggered = w.stagger_cols || w.stagger_rows;
  return staggered ? (w.stagger_rows ? nr + 1 : nr) * w.var_cols : b.n;
}

}  // namespace

uint64_t walk_band_rows(const TapeVariable& p, uint64_t cols) { return p.band_length(1, band_rows(cols)); }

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
void ColumnReads::for_each_part(const Read& read, const Band& band, Visit&& visit) const {
  const uint64_t at = read.level * cells() + band.first;
  switch (read.of) {
    case Read::Of::kPressure:
      visit(pressure_.p(), TapePart::values(at, band.n));
      visit(pressure_.pb(), TapePart::values(at, band.n));
      return;
    case Read::Of::kCondensate:
      for (const TapeVariable* part : variables_.parts) visit(*part, TapePart::values(at, band.n));
      return;
    case Read::Of::kWind: {
      const WindComponent& w = variables_.winds[read.component];
      const uint64_t first = read.level * w.var_rows * w.var_cols + band.r0 * w.var_cols;
      visit(*w.x, TapePart::values(first, wind_band_values(w, band)));
      return;
    }
  }
}

void ColumnReads::declare(netcdf::ReadPlan& plan) const {
  for (const Band& band : bands_) {
    for (const Step& step : steps_) {
      for (const Read& read : step.reads) {
        for_each_part(read, band, [&](const TapeVariable& x, const TapePart& part) {
          x.declare(plan, part, step.wind);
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
  for_each_part(read, band, [&](const TapeVariable& x, const TapePart& part) {
    if (!result.ok()) return;
    if (first) {
      first = false;
      result = x.read(part, out);
      return;
    }
    result = x.read(part, scratch);
    if (!result.ok()) return;
    const size_t n = std::min(out.size(), scratch.size());
    for (size_t i = 0; i < n; ++i) out[i] = out[i] + scratch[i];
  });
  return result;
}

}  // namespace velmora
