// The reads of the column walk, said once: the plan is declared from them and the walk reads by them. The
// walk goes a band of cells at a time, level after level, into buffers reused, so that neither a volume nor
// a whole level plane is held and the working set stays in the processor's caches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/velmora/column_variables.h"
#include "apps/velmora/pressure_volume.h"
#include "apps/velmora/tape.h"
#include "common/result.h"
#include "netcdf/read_plan.h"

namespace velmora {

// Rows per band of the column walk: about 32768 cells, cut where the pressure's storage is cut.
uint64_t walk_band_rows(const TapeVariable& p, uint64_t cols);

// Where a band of the walk lies: rows r0 .. r1 - 1, cells first .. first + n - 1 of a plane.
struct Band {
  uint64_t r0, r1, first, n;
};

// Every band makes the same steps: one per level k, reading the pressure (P + PB) at level 0 in the first
// of them and at level k + 1 below the top, then the condensate (QCLOUD + QICE + QSNOW, those present) at
// level k; then, with the wind, the 250 hPa step, reading each wind component at each level, only where the
// level brackets 250 hPa for some cell of the band. The pressure at the bracket the walk keeps on its way
// up; it reads the pressure again, outside these reads, only for a band with a column whose pressure
// exceeds 25000 Pa again two levels or more after falling to it or below.
class ColumnReads {
 public:
  struct Read {
    enum class Of : uint8_t { kPressure, kCondensate, kWind };
    Of of;
    uint8_t component;  // of a wind: 0 for U, 1 for V
    uint64_t level;
  };
  struct Step {
    bool wind;  // the 250 hPa step: its reads are made at the levels the walk finds it needs
    std::vector<Read> reads;
  };

  ColumnReads(uint64_t rows, uint64_t cols, PressureVolume pressure, ColumnVariables variables);

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  uint64_t cells() const { return rows_ * cols_; }
  uint64_t levels() const { return pressure_.levels(); }
  const PressureVolume& pressure() const { return pressure_; }
  const ColumnVariables& variables() const { return variables_; }
  // Whether the walk goes on to the 250 hPa wind.
  bool wind() const { return !steps_.empty() && steps_.back().wind; }
  // The bands in order, and the steps each of them makes.
  const std::vector<Band>& bands() const { return bands_; }
  const std::vector<Step>& steps() const { return steps_; }

  // Declares every read of every band to `plan`, a step at a time.
  void declare(netcdf::ReadPlan& plan) const;
  // The values of `read` over the cells of `band` (of a staggered wind, its own rows of the band and, row-
  // staggered, the row after) into `out`: the sum of its variables' values, added in their order.
  common::Result<void, std::string> read(const Read& read, const Band& band, std::vector<double>& out,
                                         std::vector<double>& scratch) const;

 private:
  // The parts of the variables' first records that `read` adds up over `band`, in order: what the plan is
  // told of and what the read then takes.
  template <typename Visit>
  void for_each_part(const Read& read, const Band& band, Visit&& visit) const;

  uint64_t rows_;
  uint64_t cols_;
  PressureVolume pressure_;
  ColumnVariables variables_;
  std::vector<Band> bands_;
  std::vector<Step> steps_;
};

}  // namespace velmora
