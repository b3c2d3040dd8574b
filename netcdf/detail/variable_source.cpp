// A variable's dataset opened once, when the variable is looked up, and the rule that decides whether
// its second way of being read is tried after the first failed.
#include "netcdf/detail/variable_source.h"

#include <string>

#include "netcdf/nc4/read_f64.h"
#include "netcdf/nc_file.h"

namespace netcdf::detail {

VariableSource resolve_variable_source(const NcFile& file, const std::shared_ptr<hdf5::Hdf5File>& handle,
                                       std::string_view name, bool overridden) {
  VariableSource source;
  const auto open = [](const std::shared_ptr<hdf5::Hdf5File>& h, std::string_view path) {
    return std::make_shared<const VariableSource::Opened>(hdf5::open_dataset(h, std::string(path)));
  };
  const Nc4File* nc4 = file.nc4();
  const std::string_view path = nc4::dataset_path(name);
  source.same_handle = nc4 != nullptr && handle != nullptr && nc4->hdf5 == handle;
  if (nc4 != nullptr && !overridden && !path.empty()) source.dataset = open(nc4->hdf5, path);
  if (handle) source.second = source.same_handle && source.dataset && path == name ? source.dataset : open(handle, name);
  return source;
}

bool VariableSource::second_way_tried(const nc4::VariableReadFailure& failure) const {
  if (!second || !*second) return false;
  const hdf5::Dataset& d = second->value();
  if (second == dataset) return second_way_may_differ(d, failure);
  return !(same_handle && d.chunked());
}

// Whether a failure of the read through the file's own dataset can end otherwise when the variable is read
// its second way (read_dataset_in_slabs) through the very same dataset. That way opens, types and reads
// what the first did: a dataset that could not be opened, a type that is not numeric (both ways refuse the
// same datatypes; an enumeration the first reads as its base type the second refuses) and a chunked read
// (the same parallel read of the same chunks) fail again as they did. What it does otherwise is cut a
// compact or contiguous read into slabs, which only avoids what the machine refused the whole read: the
// memory of its result, or a read of the file.
bool second_way_may_differ(const hdf5::Dataset& dataset, const nc4::VariableReadFailure& failure) {
  if (!failure.read_error || dataset.chunked()) return false;
  if (!nc4::numeric_kind(dataset.datatype())) return false;
  const hdf5::Hdf5Error& cause = failure.read_error->root_cause();
  return cause.kind() == hdf5::Hdf5Error::Kind::Io || cause.cause() == hdf5::Hdf5Error::Cause::Allocation;
}

}  // namespace netcdf::detail
