// The read plan's side inside the netCDF reader: where a file keeps the plan its reads follow, the match
// of a read to the plan's next one, and how the reads went (what the tests look at). Callers declare and
// start plans through ReadPlan (netcdf/read_plan.h) and never include this header.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/axis_selection.h"
#include "netcdf/read_plan.h"

namespace hdf5 {
namespace detail {
struct PlannedChunks;
}  // namespace detail
using detail::PlannedChunks;
}  // namespace hdf5

namespace netcdf::detail {

// Where a file keeps the plan its reads follow, shared by the file and its variable handles.
class PlanSlot;
std::shared_ptr<PlanSlot> make_plan_slot();

// A read matched to the plan of the slot, done when it is dropped (its chunks let go of after their last
// read); nothing for a read the plan does not hold next.
class FollowedRead {
 public:
  FollowedRead() = default;
  FollowedRead(std::shared_ptr<ReadPlan::State> plan, size_t index) : plan_(std::move(plan)), index_(index) {}
  FollowedRead(FollowedRead&&) noexcept = default;
  FollowedRead(const FollowedRead&) = delete;
  FollowedRead& operator=(const FollowedRead&) = delete;
  FollowedRead& operator=(FollowedRead&&) = delete;
  ~FollowedRead();

  // The chunks the plan worked out for the read, which it takes without working them out again; null when
  // the read follows no plan or the plan has none for it.
  const hdf5::PlannedChunks* chunks() const;

 private:
  std::shared_ptr<ReadPlan::State> plan_;
  size_t index_ = 0;
};
FollowedRead follow_plan(const std::shared_ptr<PlanSlot>& slot, std::string_view name,
                         const common::Selection& selection);

// How the reads of a plan went: reads declared, reads made as planned, planned reads left out.
struct PlanTally {
  size_t declared = 0;
  size_t followed = 0;
  size_t passed_over = 0;
};
PlanTally plan_tally(const ReadPlan& plan);

// What the plan, once started, worked out for its read `read` (in declaration order): the chunks handed to
// the read (null when it has none: a file or variable without chunks, a selection of no stored chunk), and
// how many of them it decodes ahead.
const hdf5::PlannedChunks* planned_chunks(const ReadPlan& plan, size_t read);
size_t planned_decodes(const ReadPlan& plan, size_t read);

}  // namespace netcdf::detail
