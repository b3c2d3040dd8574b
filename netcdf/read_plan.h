// ReadPlan: what a caller will read from a file, declared in order before the reads, so that the reader
// decodes each stored chunk once for all the reads that need it, ahead of them on the worker pool, and
// lets it go after its last read. The caller reads as before (NetcdfVariable::read_f64); a read that is
// the next one of the plan is served from the chunks decoded for it, any other is read as it would be
// without a plan. Nothing changes what a read returns or how it fails.
//
// A plan is a list of steps, each a list of reads. While a step is read, the chunks are decoded ahead that
// the next step needing new chunks needs (a block of several levels is decoded while the levels before it
// are read), so what is held at once is the chunks of the current step, those of that next step, and those
// that a later read still needs. A read declared as maybe_read may be left out: a later read that comes
// first passes over it, and its chunks are decoded ahead only where a read that will be made needs them
// too. Only netCDF-4 files have chunks to plan; on other files a plan does nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/axis_selection.h"
#include "netcdf/variable.h"

namespace netcdf {

class NetcdfFile;
class ReadPlan;

namespace detail {
class PlanSlot;
class FollowedRead;
struct PlanTally;
FollowedRead follow_plan(const std::shared_ptr<PlanSlot>& slot, std::string_view name, const Selection& selection);
PlanTally plan_tally(const ReadPlan& plan);
struct PlannedChunksOf;
}  // namespace detail

class ReadPlan {
 public:
  explicit ReadPlan(const NetcdfFile& file);
  // Ends the plan: the file's reads no longer follow it, decodes ahead that have not begun are dropped and
  // every chunk it still holds is let go of.
  ~ReadPlan();
  ReadPlan(const ReadPlan&) = delete;
  ReadPlan& operator=(const ReadPlan&) = delete;

  // Whether the file has chunks for a plan to decode ahead (a netCDF-4 file); declaring to a plan that has
  // none adds nothing, so a caller may leave it out.
  bool needed() const;

  // Declares the next read: `selection` of `variable`, as NetcdfVariable::read_f64 will be called with it.
  void read(const NetcdfVariable& variable, const Selection& selection);
  // Declares a read that may not be made.
  void maybe_read(const NetcdfVariable& variable, const Selection& selection);
  // Ends the current step; the reads declared next belong to the following one.
  void end_step();
  // From here on the file's reads follow the plan: its chunks are pinned and the first steps decoded ahead.
  // Declaring after the start adds nothing.
  void start();
  // Ends the plan before it is dropped, as the destructor does: the reads not made by now count as passed
  // over, and the chunks they pinned are let go of at once.
  void end();

 private:
  // What the plan holds, inside read_plan.cpp; the slot, the followed reads and the tally reach it
  // (detail/read_plan.h).
  struct State;
  using Tally = detail::PlanTally;
  friend class detail::PlanSlot;
  friend class detail::FollowedRead;
  friend detail::FollowedRead detail::follow_plan(const std::shared_ptr<detail::PlanSlot>& slot,
                                                  std::string_view name, const Selection& selection);
  friend detail::PlanTally detail::plan_tally(const ReadPlan& plan);
  friend struct detail::PlannedChunksOf;

  std::shared_ptr<State> state_;
};

}  // namespace netcdf
