#include "apps/velmora/frame_reads.h"

#include <utility>

#include "apps/velmora/column_variables.h"
#include "apps/velmora/pressure_volume.h"

namespace velmora {

namespace {

// The surface planes in the order the frame action reads them, all in the first step of its plan after
// the grid's coordinates. The plan serves its reads in order: a plane read out of this order would be read
// as without a plan.
constexpr FrameVariable kFramePlanes[] = {
    FrameVariable::kHgt,    FrameVariable::kT2,  FrameVariable::kPsfc, FrameVariable::kRainnc,
    FrameVariable::kRainc,  FrameVariable::kU10, FrameVariable::kV10,
};

std::vector<LookedUpVariable> look_up_all(const netcdf::NetcdfFile& tape) {
  std::vector<LookedUpVariable> variables;
  variables.reserve(kFrameVariableNames.size());
  for (const char* name : kFrameVariableNames) variables.push_back(TapeVariable::look_up(tape, name));
  return variables;
}

}  // namespace

// The grid's reads point into variables_, whose elements a move of the vector leaves where they are.
FrameReads::FrameReads(const netcdf::NetcdfFile& tape)
    : variables_(look_up_all(tape)),
      grid_(grid_reads(get(FrameVariable::kXlat), get(FrameVariable::kXlong))),
      walk_(check_walk()) {}

common::Result<ColumnReads, std::string> FrameReads::check_walk() {
  const auto failed = [this](WalkFailure at, std::string text) {
    walk_failure_ = at;
    return common::err(std::move(text));
  };
  // The grid the coordinates count, as read_grid finds it before it reads them: a failure here is the one
  // read_grid reports.
  if (!grid_.xlat->ok()) return failed(WalkFailure::kGrid, grid_.xlat->error());
  if (!grid_.xlong->ok()) return failed(WalkFailure::kGrid, grid_.xlong->error());
  if (!grid_.lat.ok()) return failed(WalkFailure::kGrid, grid_.lat.error());
  if (!grid_.lon.ok()) return failed(WalkFailure::kGrid, grid_.lon.error());
  const uint64_t rows = grid_.lat->count;
  const uint64_t cols = grid_.lon->count;
  auto pressure = check_pressure_volume(get(FrameVariable::kP), get(FrameVariable::kPb), rows * cols);
  if (!pressure.ok()) return failed(WalkFailure::kPressure, std::move(pressure).error());
  const ColumnLookups columns_looked_up{
      .qcloud = (*this)[FrameVariable::kQcloud],
      .qice = (*this)[FrameVariable::kQice],
      .qsnow = (*this)[FrameVariable::kQsnow],
      .u = (*this)[FrameVariable::kU],
      .v = (*this)[FrameVariable::kV],
  };
  auto columns = check_column_variables(columns_looked_up, rows, cols, pressure->levels());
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

common::Result<TapeGrid, std::string> FrameReads::read_grid() const { return read_tape_grid(grid_); }

common::Result<std::vector<double>, std::string> FrameReads::read_plane(FrameVariable v, uint64_t cells) const {
  return read_surface_plane(get(v), cells);
}

common::Result<std::vector<double>, std::string> FrameReads::read_rain(uint64_t cells) const {
  return read_rain_total(get(FrameVariable::kRainnc), (*this)[FrameVariable::kRainc], cells);
}

void FrameReads::declare(netcdf::ReadPlan& plan) const {
  // A classic tape is read in place: there is nothing to declare.
  if (!plan.needed()) return;
  declare_grid(plan, grid_);
  // A plane is read whole (read_surface_plane).
  for (const FrameVariable v : kFramePlanes) {
    const LookedUpVariable& plane = (*this)[v];
    if (plane.present && plane.variable.ok()) plane.variable->declare(plan, TapePart::whole());
  }
  plan.end_step();
  if (walk_.ok()) walk_->declare(plan);
}

}  // namespace velmora
