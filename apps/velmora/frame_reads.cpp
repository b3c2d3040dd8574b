#include "apps/velmora/frame_reads.h"

#include <array>
#include <utility>

#include "apps/velmora/column_variables.h"
#include "apps/velmora/pressure_volume.h"

namespace velmora {

namespace {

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

FrameReads::FrameReads(const netcdf::NetcdfFile& tape) : walk_(common::err(std::string())) {
  variables_.reserve(kFrameVariableNames.size());
  for (const char* name : kFrameVariableNames) variables_.push_back(TapeVariable::look_up(tape, name));
  walk_ = check_walk();
}

common::Result<ColumnReads, std::string> FrameReads::check_walk() {
  const auto failed = [this](WalkFailure at, std::string text) {
    walk_failure_ = at;
    return common::err(std::move(text));
  };
  // The grid the coordinates count, as read_grid finds it before it reads them: a failure here is the one
  // read_grid reports.
  const auto& xlat = get(FrameVariable::kXlat);
  if (!xlat.ok()) return failed(WalkFailure::kGrid, xlat.error());
  const auto& xlong = get(FrameVariable::kXlong);
  if (!xlong.ok()) return failed(WalkFailure::kGrid, xlong.error());
  auto lat = latitude_read(*xlat);
  if (!lat.ok()) return failed(WalkFailure::kGrid, std::move(lat).error());
  auto lon = longitude_read(*xlong);
  if (!lon.ok()) return failed(WalkFailure::kGrid, std::move(lon).error());
  const uint64_t rows = lat->count;
  const uint64_t cols = lon->count;
  auto pressure = read_pressure_volume(*this, rows * cols);
  if (!pressure.ok()) return failed(WalkFailure::kPressure, std::move(pressure).error());
  auto columns = open_column_variables(*this, rows, cols, pressure->levels());
  if (!columns.ok()) return failed(WalkFailure::kColumns, std::move(columns).error());
  return ColumnReads(rows, cols, *pressure, std::move(columns).value());
}

common::Result<void, std::string> FrameReads::check_pressure() const {
  if (walk_failure_ == WalkFailure::kGrid || walk_failure_ == WalkFailure::kPressure) {
    return common::err(walk_.error());
  }
  return {};
}

common::Result<const ColumnReads*, std::string> FrameReads::column_reads() const {
  if (!walk_.ok()) return common::err(walk_.error());
  return &*walk_;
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

void FrameReads::declare(netcdf::ReadPlan& plan) const {
  // A classic tape is read in place: there is nothing to declare.
  if (!plan.needed()) return;
  const auto& xlat = get(FrameVariable::kXlat);
  const auto& xlong = get(FrameVariable::kXlong);
  if (xlat.ok() && xlong.ok()) {
    if (const auto lat = latitude_read(*xlat); lat.ok() && lat->selection) xlat->declare(plan, *lat->selection);
    if (const auto lon = longitude_read(*xlong); lon.ok() && lon->selection) xlong->declare(plan, *lon->selection);
  }
  for (const FrameVariable v : kFramePlanes) {
    const LookedUpVariable& plane = (*this)[v];
    if (plane.present && plane.variable.ok()) plane.variable->declare_all(plan);
  }
  plan.end_step();
  if (walk_.ok()) walk_->declare(plan);
}

}  // namespace velmora
