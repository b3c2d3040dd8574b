// A variable's handle over what its lookup found: the checks every read makes whatever the file's kind
// (the selection against the final lengths), the match of a read to the file's plan, and the read itself,
// which is the back-end's (detail/backend.h).
#include "netcdf/variable.h"

#include "netcdf/detail/backend.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/detail/slab_plan.h"

namespace netcdf {

using common::err;
using common::Result;

const std::string& NetcdfVariable::name() const { return state_->name; }
const std::vector<NcDimension>& NetcdfVariable::dimensions() const { return state_->dimensions; }
bool NetcdfVariable::has_overridden_dimension() const { return state_->has_overridden_dimension; }
uint8_t NetcdfVariable::nc_type() const { return state_->nc_type; }

std::vector<uint64_t> NetcdfVariable::shape() const { return state_->lengths(); }

Result<const std::vector<NcAttribute>*, NetcdfError> NetcdfVariable::attributes() const {
  const NcVariable& record = *state_->record;
  if (!record.attributes_fault.empty()) {
    return err(NetcdfError::NetcdfRead(NcError::InvalidData(record.attributes_fault)));
  }
  return &record.attributes;
}

Result<const NcAttribute*, NetcdfError> NetcdfVariable::attribute(std::string_view n) const {
  ASSIGN_OR_RETURN(const std::vector<NcAttribute>* all, attributes());
  for (const auto& a : *all) {
    if (a.name == n) return &a;
  }
  return static_cast<const NcAttribute*>(nullptr);
}

std::optional<std::vector<uint64_t>> NetcdfVariable::stored_shape() const {
  return state_->backend->stored_shape(*state_);
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::read_selection(const Selection& selection,
                                                                          std::vector<double>* out) const {
  const detail::VariableState& v = *state_;
  auto count = detail::validate_selection(v.name, v.lengths(), selection);
  if (!count) {
    if (out != nullptr) out->clear();
    return err(std::move(count).error());
  }
  // A read the file's plan holds next finds its chunks decoded for it, and lets them go when done.
  const detail::FollowedRead planned = out != nullptr ? detail::follow_plan(v.plan, v.name, selection)
                                                      : detail::FollowedRead();
  auto r = v.backend->read_f64(v, selection, *count, out, planned.chunks());
  // A failed read leaves `out` empty.
  if (!r && out != nullptr) out->clear();
  return r;
}

Result<ArrayF64, NetcdfError> NetcdfVariable::read_f64() const {
  std::vector<double> values;
  const size_t rank = state_->dimensions.size();
  ASSIGN_OR_RETURN(std::vector<uint64_t> s, read_f64(Selection(rank, AxisSelection::All()), values));
  auto array = ArrayF64::from_shape_vec(std::move(s), std::move(values));
  if (!array) return err(detail::selection_shape_error(state_->name, array.error()));
  return std::move(array).value();
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::read_f64(const Selection& selection,
                                                                    std::vector<double>& out) const {
  return read_selection(selection, &out);
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::check_read_f64() const {
  return read_selection(Selection(state_->dimensions.size(), AxisSelection::All()), nullptr);
}

uint64_t NetcdfVariable::band_length(size_t axis, uint64_t wanted) const {
  return state_->backend->band_length(*state_, axis, wanted);
}

Result<std::vector<std::string>, NetcdfError> NetcdfVariable::read_strings() const {
  auto r = state_->backend->read_strings(state_->name);
  if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
  return std::move(r).value();
}

}  // namespace netcdf
