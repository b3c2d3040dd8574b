#include "netcdf/variable.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "common/checked.h"
#include "hdf5/hdf5.h"
#include "netcdf/base/huge_pages.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/detail/slab_plan.h"
#include "netcdf/detail/variable_source.h"
#include "netcdf/nc_file.h"
#include "netcdf/nc4/read_f64.h"

namespace netcdf {

using common::err;
using common::Result;


using namespace detail;

std::vector<uint64_t> NetcdfVariable::shape() const {
  std::vector<uint64_t> s;
  s.reserve(dimensions_.size());
  for (const auto& d : dimensions_) s.push_back(d.len);
  return s;
}

Result<const std::vector<NcAttribute>*, NetcdfError> NetcdfVariable::attributes() const {
  if (!record_->attributes_fault.empty()) {
    return err(NetcdfError::NetcdfRead(NcError::InvalidData(record_->attributes_fault)));
  }
  return &record_->attributes;
}

Result<const NcAttribute*, NetcdfError> NetcdfVariable::attribute(std::string_view n) const {
  ASSIGN_OR_RETURN(const std::vector<NcAttribute>* all, attributes());
  for (const auto& a : *all) {
    if (a.name == n) return &a;
  }
  return static_cast<const NcAttribute*>(nullptr);
}

namespace {

// The counts of the slice axes: the shape of what a valid selection reads.
std::vector<uint64_t> selection_shape(const std::vector<uint64_t>& lengths, const Selection& selection) {
  std::vector<uint64_t> shape;
  for (size_t i = 0; i < selection.size(); ++i) {
    const AxisSelection& s = selection[i];
    if (s.is_slice()) shape.push_back(common::slice_count(s.start, s.stop, s.step, lengths[i]));
  }
  return shape;
}

// Reads through `read` (one call per slab, appending to `values`) and returns the selection's shape;
// `read` returns the shape of what it read. Without `values` the slabs are only checked: `read` checks
// and appends nothing, and each slab counts the values its shape holds.
template <typename ReadFn>
Result<std::vector<uint64_t>, NetcdfError> slab_read(std::string_view name, const std::vector<uint64_t>& lengths,
                                                     const Selection& selection, uint64_t n, uint64_t reserve_cap,
                                                     std::vector<double>* values, const ReadFn& read) {
  if (n > (uint64_t{1} << 63) / 8 - 1) {
    return err(NetcdfError::Allocation(n, std::string(name), "result byte size exceeds addressable allocation"));
  }
  ASSIGN_OR_RETURN(SlabPlan plan, SlabPlan::make(name, lengths, selection));
  std::vector<uint64_t> shape;
  for (size_t i = 0; i < selection.size(); ++i) {
    if (selection[i].is_slice()) shape.push_back(plan.counts()[i]);
  }
  const auto added_since = [&](size_t before, const std::vector<uint64_t>& slab_shape) -> uint64_t {
    if (values != nullptr) return values->size() - before;
    const auto p = common::checked_product(slab_shape);
    return p ? *p : 0;
  };
  uint64_t total = 0;
  if (n >= 1 && n <= SLAB_ELEMENT_LIMIT) {
    const size_t before = values ? values->size() : 0;
    ASSIGN_OR_RETURN(shape, read(selection, values));
    total = added_since(before, shape);
  } else {
    if (values != nullptr) {
      try {
        values->reserve(values->size() + static_cast<size_t>(std::min(n, reserve_cap)));
      } catch (const std::bad_alloc& e) {
        return err(NetcdfError::Allocation(n, std::string(name), fmt::format("{} bytes: {}", n * 8, e.what())));
      } catch (const std::length_error& e) {
        return err(NetcdfError::Allocation(n, std::string(name), fmt::format("{} bytes: {}", n * 8, e.what())));
      }
      advise_huge_pages(*values);
    }
    while (auto slab = plan.next_slab()) {
      const size_t before = values ? values->size() : 0;
      ASSIGN_OR_RETURN(std::vector<uint64_t> slab_shape, read(*slab, values));
      ASSIGN_OR_RETURN(uint64_t expected, validate_selection(name, lengths, *slab));
      auto got = common::checked_product(slab_shape);
      const uint64_t added = added_since(before, slab_shape);
      if (!got || *got != expected || added != expected) {
        return err(NetcdfError::InvalidSelection(
            std::string(name), fmt::format("slab returned {} values, expected {}", added, expected)));
      }
      total += added;
    }
  }
  const auto count = common::checked_product(shape);
  if (!count || *count != total) return err(selection_shape_error(name, common::ShapeError{}));
  return shape;
}

// One selection of an opened dataset into `out`, whose values it replaces, its element type from its
// datatype: chunked datasets in one parallel read (their chunks are the unit of work), compact and
// contiguous ones in slabs of at most SLAB_ELEMENT_LIMIT elements appended in turn. Named by the
// dataset's path.
Result<std::vector<uint64_t>, NetcdfError> read_dataset_in_slabs(const hdf5::Dataset& dataset,
                                                                 const Selection& selection,
                                                                 std::vector<double>& out, hdf5::WorkerPool* pool,
                                                                 const hdf5::PlannedChunks* planned) {
  const std::vector<uint64_t>& lengths = dataset.dataspace().dims;
  ASSIGN_OR_RETURN(uint64_t n, validate_selection(dataset.path(), lengths, selection));
  if (dataset.chunked()) {
    return nc4::read_dataset_slab_f64_into(dataset, selection, out, pool, planned);
  }
  std::vector<double> part;
  const auto read = [&](const Selection& slab,
                        std::vector<double>* values) -> Result<std::vector<uint64_t>, NetcdfError> {
    ASSIGN_OR_RETURN(std::vector<uint64_t> shape, nc4::read_dataset_slab_f64_into(dataset, slab, part, pool));
    values->insert(values->end(), part.begin(), part.end());
    return shape;
  };
  out.clear();
  return slab_read(dataset.path(), lengths, selection, n, n, &out, read);
}

}  // namespace

std::optional<std::vector<uint64_t>> NetcdfVariable::stored_shape() const {
  const std::shared_ptr<const VariableSource::Opened>& opened = source().read_first();
  if (!opened || !*opened) return std::nullopt;
  return opened->value().dataspace().dims;
}

const VariableSource& NetcdfVariable::source() const {
  static const VariableSource none;
  return source_ ? *source_ : none;
}

common::WorkerPool* NetcdfVariable::pool() const {
  const Nc4File* nc4 = file_->nc4();
  return nc4 ? nc4->pool : nullptr;
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::read_selection(const Selection& selection,
                                                                          std::vector<double>* out) const {
  // A failed read leaves `out` empty.
  const auto failed = [&](NetcdfError e) -> Result<std::vector<uint64_t>, NetcdfError> {
    if (out != nullptr) out->clear();
    return err(std::move(e));
  };
  const std::vector<uint64_t> lengths = shape();
  auto count = validate_selection(name_, lengths, selection);
  if (!count) return failed(std::move(count).error());
  const uint64_t n = *count;
  // A read the file's plan holds next finds its chunks decoded for it, and lets them go when done.
  const FollowedRead planned = out != nullptr ? follow_plan(plan_, name_, selection) : FollowedRead();
  const VariableSource& source = this->source();
  // The second way: the dataset through the access layer's HDF5 handle, checked against its own extents.
  const auto read_second_way = [&]() -> Result<std::vector<uint64_t>, NetcdfError> {
    if (!source.second || !*source.second) return err(NetcdfError::VariableNotFound(name_));
    RETURN_IF_ERROR(validate_selection(name_, source.second->value().dataspace().dims, selection));
    return read_dataset_in_slabs(source.second->value(), selection, *out, pool(), planned.chunks());
  };

  if (has_overridden_dimension_) {
    // Dimensions resolved from dataset extents can only be read through the HDF5 handle.
    if (!source.second) {
      return failed(
          NetcdfError::Hdf5Read(fmt::format("cannot validate overridden dimensions for dataset {}", name_)));
    }
    if (!*source.second) {
      return failed(NetcdfError::Hdf5Read(fmt::format("cannot validate overridden dimensions for dataset {}: {}",
                                                      name_, source.second->error().message())));
    }
    const hdf5::Dataset& d = source.second->value();
    if (auto fits = validate_selection(name_, d.dataspace().dims, selection); !fits) return failed(std::move(fits).error());
    // HDF5 data cannot be checked without decoding it: a check stops at what the read tests before it
    // touches data.
    if (out == nullptr) return selection_shape(lengths, selection);
    auto r = read_dataset_in_slabs(d, selection, *out, pool(), planned.chunks());
    if (!r) return failed(std::move(r).error());
    return r;
  }

  if (!is_classic_format(file_->format())) {
    if (out == nullptr) return selection_shape(lengths, selection);
    // A netCDF-4 read replaces the values of `out` in place: a buffer that served the last read of this
    // size is neither cleared nor faulted in again.
    if (!source.dataset) return failed(NetcdfError::NetcdfRead(NcError::VariableNotFound(name_)));
    auto r = nc4::read_variable_f64(*source.dataset, selection, *out, pool(), planned.chunks());
    if (r) return std::move(r).value();
    out->clear();
    if (source.second_way_tried(r.error())) {
      if (auto second = read_second_way()) return second;
    }
    return failed(NetcdfError::NetcdfRead(std::move(r).error().error));
  }

  // A classic read appends to `out`, so it starts empty.
  if (out != nullptr) out->clear();
  // A classic file holds every selected element in its own bytes: reserving beyond what the file can
  // hold only happens for a header that lies, and the read then fails at the file's end.
  const ClassicFile* classic = file_->classic();
  const uint64_t size = std::max<uint64_t>(1, NcType(nc_type_kind()).size());
  const uint64_t cap = classic->data ? classic->data->size() / size : 0;
  // Slabs go straight into the result: no array per slab, no second copy.
  const auto read = [&](const Selection& slab,
                        std::vector<double>* values) -> Result<std::vector<uint64_t>, NetcdfError> {
    auto r = values ? classic->append_variable_f64(name_, slab, *values) : classic->check_variable_f64(name_, slab);
    if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
    return std::move(r).value();
  };
  auto r = slab_read(name_, lengths, selection, n, cap, out, read);
  if (r || out == nullptr) return r;
  out->clear();
  // A classic file read through an HDF5 handle of its own (one that also opens as HDF5).
  if (auto second = read_second_way()) return second;
  return failed(std::move(r).error());
}

Result<ArrayF64, NetcdfError> NetcdfVariable::read_f64() const {
  std::vector<double> values;
  ASSIGN_OR_RETURN(std::vector<uint64_t> s, read_f64(Selection(dimensions_.size(), AxisSelection::All()), values));
  auto array = ArrayF64::from_shape_vec(std::move(s), std::move(values));
  if (!array) return err(selection_shape_error(name_, array.error()));
  return std::move(array).value();
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::read_f64(const Selection& selection,
                                                                    std::vector<double>& out) const {
  return read_selection(selection, &out);
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::check_read_f64() const {
  return read_selection(Selection(dimensions_.size(), AxisSelection::All()), nullptr);
}

uint64_t NetcdfVariable::band_length(size_t axis, uint64_t wanted) const {
  wanted = std::max<uint64_t>(1, wanted);
  const auto& d = source().second;
  if (is_classic_format(file_->format()) || !d || !*d) return wanted;
  // Empty for a dataset that is not chunked.
  auto chunk = d->value().chunk_shape();
  if (!chunk || axis >= chunk.value().size() || axis >= d->value().dataspace().dims.size() || chunk.value()[axis] == 0) {
    return wanted;
  }
  const uint64_t block = chunk.value()[axis];
  return std::max<uint64_t>(1, wanted / block) * block;
}

Result<std::vector<std::string>, NetcdfError> NetcdfVariable::read_strings() const {
  auto r = file_->read_strings(name_);
  if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
  return std::move(r).value();
}

}  // namespace netcdf
