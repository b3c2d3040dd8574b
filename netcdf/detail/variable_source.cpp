// A variable's datasets opened once, when the variable is looked up; the read through the access layer's
// HDF5 handle (the overridden-dimension branch and the fallback), and the rule that decides whether a
// failed netCDF-4 read falls back to it.
#include "netcdf/detail/variable_source.h"

#include <fmt/format.h>

#include <string>

#include "netcdf/detail/slab_plan.h"
#include "netcdf/detail/slab_read.h"
#include "netcdf/nc4/read_f64.h"

namespace netcdf::detail {

using common::err;
using common::Result;

VariableSource resolve_variable_source(const std::shared_ptr<hdf5::Hdf5File>& own,
                                       const std::shared_ptr<hdf5::Hdf5File>& access, std::string_view name,
                                       bool overridden) {
  VariableSource source;
  const auto open = [](const std::shared_ptr<hdf5::Hdf5File>& h, std::string_view path) {
    return std::make_shared<const VariableSource::Opened>(hdf5::open_dataset(h, std::string(path)));
  };
  const std::string_view path = nc4::dataset_path(name);
  source.same_handle = own != nullptr && access != nullptr && own == access;
  if (own != nullptr && !overridden && !path.empty()) source.dataset = open(own, path);
  if (access) source.access = source.same_handle && source.dataset && path == name ? source.dataset : open(access, name);
  return source;
}

bool VariableSource::falls_back(const nc4::VariableReadFailure& failure) const {
  if (!access || !*access) return false;
  const hdf5::Dataset& d = access->value();
  if (access == dataset) return fallback_may_differ(d, failure);
  return !(same_handle && d.chunked());
}

// Whether a failure of the typed read through the file's own dataset can end otherwise when the variable is
// read through the very same dataset by read_hdf5_variable. That read opens, types and reads what the first
// did: a dataset that could not be opened, a type that is not numeric (both refuse the same datatypes; an
// enumeration the first reads as its base type the second refuses) and a chunked read (the same parallel
// read of the same chunks) fail again as they did. What it does otherwise is cut a compact or contiguous
// read into slabs, which only avoids what the machine refused the whole read: the memory of its result, or
// a read of the file.
bool fallback_may_differ(const hdf5::Dataset& dataset, const nc4::VariableReadFailure& failure) {
  if (!failure.read_error || dataset.chunked()) return false;
  if (!nc4::numeric_kind(dataset.datatype())) return false;
  const hdf5::Hdf5Error& cause = failure.read_error->root_cause();
  return cause.kind() == hdf5::Hdf5Error::Kind::Io || cause.cause() == hdf5::Hdf5Error::Cause::Allocation;
}

Result<std::vector<uint64_t>, NetcdfError> read_hdf5_variable(const VariableSource& source, Hdf5ReadFor why,
                                                              std::string_view name,
                                                              const std::vector<uint64_t>& lengths,
                                                              const common::Selection& selection,
                                                              std::vector<double>* out, hdf5::WorkerPool* pool,
                                                              const hdf5::PlannedChunks* planned) {
  if (!source.access || !*source.access) {
    if (why == Hdf5ReadFor::kFallback) return err(NetcdfError::VariableNotFound(std::string(name)));
    // Dimensions resolved from dataset extents can only be read through the HDF5 handle.
    if (!source.access) {
      return err(NetcdfError::Hdf5Read(fmt::format("cannot validate overridden dimensions for dataset {}", name)));
    }
    return err(NetcdfError::Hdf5Read(fmt::format("cannot validate overridden dimensions for dataset {}: {}", name,
                                                 source.access->error().message())));
  }
  const hdf5::Dataset& d = source.access->value();
  RETURN_IF_ERROR(validate_selection(name, d.dataspace().dims, selection));
  if (out == nullptr) return selection_shape(lengths, selection);
  return read_dataset_selection(d, selection, *out, pool, planned);
}

Result<std::vector<uint64_t>, NetcdfError> read_dataset_selection(const hdf5::Dataset& dataset,
                                                                  const common::Selection& selection,
                                                                  std::vector<double>& out, hdf5::WorkerPool* pool,
                                                                  const hdf5::PlannedChunks* planned) {
  const std::vector<uint64_t>& lengths = dataset.dataspace().dims;
  ASSIGN_OR_RETURN(uint64_t n, validate_selection(dataset.path(), lengths, selection));
  if (dataset.chunked()) {
    return nc4::read_dataset_slab_f64_into(dataset, selection, out, pool, planned);
  }
  std::vector<double> part;
  const auto read = [&](const common::Selection& slab,
                        std::vector<double>* values) -> Result<std::vector<uint64_t>, NetcdfError> {
    ASSIGN_OR_RETURN(std::vector<uint64_t> shape, nc4::read_dataset_slab_f64_into(dataset, slab, part, pool));
    values->insert(values->end(), part.begin(), part.end());
    return shape;
  };
  out.clear();
  return slab_read(dataset.path(), lengths, selection, n, n, &out, read);
}

}  // namespace netcdf::detail
