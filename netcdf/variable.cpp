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
#include "netcdf/nc_file.h"
#include "netcdf/nc4/read_f64.h"

namespace netcdf {

using common::err;
using common::Result;

namespace detail {

Result<NcDimension, NetcdfError> resolve_dimension(const NcDimension& dimension,
                                                   const std::unordered_map<std::string, uint64_t>& overrides) {
  NcDimension d = dimension;
  if (auto it = overrides.find(dimension.name); it != overrides.end()) d.len = it->second;
  if (d.len == 0 && d.is_unlimited) return err(NetcdfError::UnresolvedUnlimited(d.name));
  return d;
}

Result<std::vector<uint64_t>, NetcdfError> resolve_dimension_lengths(
    const std::vector<NcDimension>& dimensions, const std::unordered_map<std::string, uint64_t>& overrides) {
  std::vector<uint64_t> lengths;
  lengths.reserve(dimensions.size());
  for (const auto& d : dimensions) {
    ASSIGN_OR_RETURN(NcDimension r, resolve_dimension(d, overrides));
    lengths.push_back(r.len);
  }
  return lengths;
}

Result<uint64_t, NetcdfError> validate_selection(std::string_view name, const std::vector<uint64_t>& lengths,
                                                 const Selection& selection) {
  const auto invalid = [&](std::string text) { return NetcdfError::InvalidSelection(std::string(name), std::move(text)); };
  if (selection.size() != lengths.size()) {
    return err(invalid(
        fmt::format("selection has {} dimensions but variable has {}", selection.size(), lengths.size())));
  }
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const AxisSelection& s = selection[i];
    const uint64_t len = lengths[i];
    if (s.is_slice()) {
      if (s.step == 0) return err(invalid(fmt::format("axis {} has a zero slice step", i)));
      if (s.start > len) {
        return err(invalid(fmt::format("slice start {} is out of bounds for axis {} with length {}", s.start, i, len)));
      }
      counts.push_back(common::slice_count(s.start, s.stop, s.step, len));
    } else if (s.start >= len) {
      return err(invalid(fmt::format("index {} is out of bounds for axis {} with length {}", s.start, i, len)));
    }
  }
  auto n = common::checked_product(counts);
  if (!n) return err(shape_overflow_error(name, std::move(counts)));
  return *n;
}

NetcdfError shape_overflow_error(std::string_view name, std::vector<uint64_t> shape) {
  return NetcdfError::ShapeOverflow(std::string(name), std::move(shape));
}

NetcdfError selection_shape_error(std::string_view name, const common::ShapeError& error) {
  return NetcdfError::InvalidSelection(std::string(name), error.message());
}

Result<SlabPlan, NetcdfError> SlabPlan::make(std::string_view name, const std::vector<uint64_t>& lengths,
                                             const Selection& selection) {
  ASSIGN_OR_RETURN(uint64_t n, validate_selection(name, lengths, selection));
  SlabPlan p;
  p.selection_ = selection;
  p.counts_.resize(selection.size(), 1);
  p.counters_.assign(selection.size(), 0);
  for (size_t i = 0; i < selection.size(); ++i) {
    AxisSelection& s = p.selection_[i];
    if (!s.is_slice()) continue;
    p.counts_[i] = common::slice_count(s.start, s.stop, s.step, lengths[i]);
    s.stop = std::min(s.stop, lengths[i]);
  }
  if (n <= SLAB_ELEMENT_LIMIT) {
    p.done_ = n == 0;
    return p;
  }
  p.batched_ = true;
  uint64_t inner = 1;
  for (size_t i = selection.size(); i-- > 0;) {
    if (!p.selection_[i].is_slice()) continue;
    const uint64_t c = p.counts_[i];
    const uint64_t room = inner > SLAB_ELEMENT_LIMIT ? 0 : SLAB_ELEMENT_LIMIT / inner;
    if (c > room) {
      p.split_axis_ = i;
      p.slab_length_ = room;
      break;
    }
    inner *= c;  // stays within the limit: c <= room
  }
  return p;
}

std::optional<Selection> SlabPlan::next_slab() {
  if (done_) return std::nullopt;
  if (!batched_) {
    done_ = true;
    return selection_;
  }
  const size_t s = split_axis_;
  Selection slab = selection_;
  for (size_t i = 0; i < s; ++i) {
    const AxisSelection& a = selection_[i];
    if (a.is_slice()) slab[i] = AxisSelection::Index(a.start + a.step * counters_[i]);
  }
  const AxisSelection& a = selection_[s];
  const uint64_t e = std::min(slab_length_, counts_[s] - counters_[s]);
  const uint64_t start = a.start + a.step * counters_[s];
  const uint64_t stop = counters_[s] + e == counts_[s] ? a.stop : a.start + a.step * (counters_[s] + e);
  slab[s] = AxisSelection::Slice(start, stop, a.step);
  counters_[s] += e;
  if (counters_[s] == counts_[s]) {
    counters_[s] = 0;
    done_ = true;
    for (size_t i = s; i-- > 0;) {
      if (!selection_[i].is_slice()) continue;
      if (++counters_[i] < counts_[i]) {
        done_ = false;
        break;
      }
      counters_[i] = 0;
    }
  }
  return slab;
}

}  // namespace detail

using namespace detail;

std::vector<uint64_t> NetcdfVariable::shape() const {
  std::vector<uint64_t> s;
  s.reserve(dimensions_.size());
  for (const auto& d : dimensions_) s.push_back(d.len);
  return s;
}

const NcAttribute* NetcdfVariable::attribute(std::string_view n) const {
  for (const auto& a : *attributes_) {
    if (a.name == n) return &a;
  }
  return nullptr;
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

// One selection of an opened dataset into `out`, whose values it replaces: chunked datasets in one
// parallel read (their chunks are the unit of work), compact and contiguous ones in slabs of at most
// SLAB_ELEMENT_LIMIT elements appended in turn.
Result<std::vector<uint64_t>, NetcdfError> read_dataset_selection(const hdf5::Dataset& dataset,
                                                                  const Selection& selection,
                                                                  std::vector<double>& out, hdf5::WorkerPool* pool) {
  const std::vector<uint64_t>& lengths = dataset.dataspace.dims;
  ASSIGN_OR_RETURN(uint64_t n, validate_selection(dataset.path, lengths, selection));
  if (dataset.layout.as<hdf5::DataLayout::Chunked>()) {
    return nc4::read_dataset_slab_f64_into(dataset, selection, out, pool);
  }
  std::vector<double> part;
  const auto read = [&](const Selection& slab,
                        std::vector<double>* values) -> Result<std::vector<uint64_t>, NetcdfError> {
    ASSIGN_OR_RETURN(std::vector<uint64_t> shape, nc4::read_dataset_slab_f64_into(dataset, slab, part, pool));
    values->insert(values->end(), part.begin(), part.end());
    return shape;
  };
  out.clear();
  return slab_read(dataset.path, lengths, selection, n, n, &out, read);
}

// The access layer's own HDF5 handle: the second way to read a variable.
Result<std::vector<uint64_t>, NetcdfError> read_hdf5_variable(const std::shared_ptr<hdf5::Hdf5File>& handle,
                                                              std::string_view name, const Selection& selection,
                                                              std::vector<double>& out, hdf5::WorkerPool* pool) {
  if (!handle) return err(NetcdfError::VariableNotFound(std::string(name)));
  auto d = hdf5::open_dataset(handle, std::string(name));
  if (!d) return err(NetcdfError::VariableNotFound(std::string(name)));
  RETURN_IF_ERROR(validate_selection(name, d.value().dataspace.dims, selection));
  return read_dataset_selection(d.value(), selection, out, pool);
}

}  // namespace

common::WorkerPool* NetcdfVariable::pool() const {
  const Nc4File* nc4 = file_->nc4();
  return nc4 ? nc4->pool : nullptr;
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::read_selection(const Selection& selection,
                                                                          std::vector<double>* out) const {
  auto r = read_selection_in_place(selection, out);
  if (!r && out != nullptr) out->clear();
  return r;
}

Result<std::vector<uint64_t>, NetcdfError> NetcdfVariable::read_selection_in_place(const Selection& selection,
                                                                                   std::vector<double>* out) const {
  const std::vector<uint64_t> lengths = shape();
  ASSIGN_OR_RETURN(uint64_t n, validate_selection(name_, lengths, selection));
  // A read the file's plan holds next finds its chunks decoded for it, and lets them go when done.
  const FollowedRead planned = out != nullptr ? follow_plan(plan_, name_, selection) : FollowedRead();
  // A netCDF-4 read replaces the values of `out` in place: a buffer that served the last read of this
  // size is neither cleared nor faulted in again. A classic read appends to it, so it starts empty.
  if (out != nullptr && is_classic_format(file_->format()) && !has_overridden_dimension_) out->clear();

  if (has_overridden_dimension_) {
    // Dimensions resolved from dataset extents can only be read through the HDF5 handle.
    if (!hdf5_) {
      return err(NetcdfError::Hdf5Read(fmt::format("cannot validate overridden dimensions for dataset {}", name_)));
    }
    auto d = hdf5::open_dataset(hdf5_, name_);
    if (!d) {
      return err(NetcdfError::Hdf5Read(
          fmt::format("cannot validate overridden dimensions for dataset {}: {}", name_, d.error().message())));
    }
    RETURN_IF_ERROR(validate_selection(name_, d.value().dataspace.dims, selection));
    // HDF5 data cannot be checked without decoding it: a check stops at what the read tests before it
    // touches data.
    if (out == nullptr) return selection_shape(lengths, selection);
    // The dataset just opened and checked is the one read_hdf5_variable would open and check again.
    return read_dataset_selection(d.value(), selection, *out, pool());
  }

  if (!is_classic_format(file_->format())) {
    if (out == nullptr) return selection_shape(lengths, selection);
    auto r = file_->read_variable_f64_parallel_into(name_, selection, *out);
    if (r) return std::move(r).value();
    out->clear();
    // Through the file's own handle a chunked dataset would be read again exactly as it just failed to
    // be (the same dataset, element type and parallel read), decoding its chunks a second time for the
    // same error: that fallback is left out.
    if (const Nc4File* nc4 = file_->nc4(); nc4 && nc4->hdf5 == hdf5_ && hdf5_) {
      auto d = hdf5::open_dataset(hdf5_, name_);
      if (d && d.value().layout.as<hdf5::DataLayout::Chunked>()) return err(NetcdfError::NetcdfRead(std::move(r).error()));
    }
    auto fallback = read_hdf5_variable(hdf5_, name_, selection, *out, pool());
    if (fallback) return fallback;
    return err(NetcdfError::NetcdfRead(std::move(r).error()));
  }

  // A classic file holds every selected element in its own bytes: reserving beyond what the file can
  // hold only happens for a header that lies, and the read then fails at the file's end.
  uint64_t cap = n;
  if (const ClassicFile* c = file_->classic()) {
    const uint64_t size = std::max<uint64_t>(1, NcType(nc_type_kind()).size());
    cap = c->data ? c->data->size() / size : 0;
  }
  // Slabs go straight into the result: no array per slab, no second copy.
  const auto read = [&](const Selection& slab,
                        std::vector<double>* values) -> Result<std::vector<uint64_t>, NetcdfError> {
    const ClassicFile* classic = file_->classic();
    if (!classic) return err(NetcdfError::NetcdfRead(NcError::InvalidData("not a classic file")));
    auto r = values ? classic->append_variable_f64(name_, slab, *values) : classic->check_variable_f64(name_, slab);
    if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
    return std::move(r).value();
  };
  auto r = slab_read(name_, lengths, selection, n, cap, out, read);
  if (r) return r;
  if (out == nullptr) return r;
  out->clear();
  auto fallback = read_hdf5_variable(hdf5_, name_, selection, *out, pool());
  if (fallback) return fallback;
  return r;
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
  if (!hdf5_ || is_classic_format(file_->format())) return wanted;
  auto d = hdf5::open_dataset(hdf5_, name_);
  if (!d) return wanted;
  // Empty for a dataset that is not chunked.
  auto chunk = d.value().chunk_shape();
  if (!chunk || axis >= chunk.value().size() || axis >= d.value().dataspace.dims.size() || chunk.value()[axis] == 0) {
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
