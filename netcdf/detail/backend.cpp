// What the back-ends share of the interface: a variable's lengths and source as its handle holds them, and
// the lookup's report of an unresolved dimension where a back-end has nothing more to say about it.
#include "netcdf/detail/backend.h"

#include "netcdf/detail/variable_source.h"

namespace netcdf::detail {

std::vector<uint64_t> VariableState::lengths() const {
  std::vector<uint64_t> s;
  s.reserve(dimensions.size());
  for (const auto& d : dimensions) s.push_back(d.len);
  return s;
}

const VariableSource& VariableState::source_or_none() const {
  static const VariableSource none;
  return source ? *source : none;
}

NetcdfError Backend::unresolved_dimension(const NcDimension&, NetcdfError unresolved) const { return unresolved; }

}  // namespace netcdf::detail
