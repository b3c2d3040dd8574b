// The netCDF-4 back-end and its one read path. A variable is read by its NetCDF type through the dataset
// its lookup opened (nc4::read_variable_f64), with two named branches: a variable with an overridden
// dimension is read by read_hdf5_variable alone, its dataset's own extents checked first; and a typed read
// that fails falls back to read_hdf5_variable where that read can end otherwise (VariableSource::falls_back),
// the typed read's error standing when the fallback fails too.
#include "netcdf/detail/nc4_backend.h"

#include <algorithm>

#include "hdf5/hdf5.h"
#include "netcdf/detail/slab_read.h"
#include "netcdf/detail/variable_source.h"
#include "netcdf/nc4/group_tree.h"
#include "netcdf/nc4/read_f64.h"
#include "netcdf/nc4/strings.h"

namespace netcdf::detail {

using common::err;
using common::Result;

namespace {

class Nc4Backend final : public Backend {
 public:
  Nc4Backend(std::unique_ptr<Nc4File> nc4, NcFormat format) : nc4_(std::move(nc4)), format_(format) {}

  const Nc4File& file() const { return *nc4_; }

  NcFormat format() const override { return format_; }
  bool has_hdf5_handle() const override { return nc4_->hdf5 != nullptr; }

  Result<const NcVariable*, NcError> find_variable(std::string_view path) const override {
    ASSIGN_OR_RETURN(const NcGroup* tree, nc4::group_tree(*nc4_));
    if (const NcVariable* v = tree->find_variable_by_path(path)) return v;
    return err(NcError::VariableNotFound(std::string(path)));
  }

  Result<const NcGroup*, NcError> root_group() const override { return nc4::root_group(*nc4_); }

  Result<std::vector<std::string>, NcError> read_strings(std::string_view name) const override {
    return nc4::read_nc4_strings(nc4_->hdf5, name);
  }

  // The file's own handle is the access layer's too: one handle, one decoded-chunk cache per file.
  std::shared_ptr<const VariableSource> resolve_source(std::string_view name, bool overridden) const override {
    return std::make_shared<const VariableSource>(resolve_variable_source(nc4_->hdf5, nc4_->hdf5, name, overridden));
  }

  Result<std::vector<uint64_t>, NetcdfError> read_f64(const VariableState& v, const Selection& selection, uint64_t,
                                                      std::vector<double>* out,
                                                      const hdf5::PlannedChunks* planned) const override {
    const VariableSource& source = v.source_or_none();
    // Overridden dimension: netCDF-C writes the unlimited dimension's scale with extent 0, so the length
    // came from a dataset's extent and only the dataset itself says what its reads may select.
    if (v.has_overridden_dimension) {
      return read_hdf5_variable(source, Hdf5ReadFor::kOverriddenDimension, v.name, v.lengths(), selection, out,
                                nc4_->pool, planned);
    }
    // HDF5 data cannot be checked without decoding it: a check stops at what the read tests before it
    // touches data.
    if (out == nullptr) return selection_shape(v.lengths(), selection);
    // A netCDF-4 read replaces the values of `out` in place: a buffer that served the last read of this
    // size is neither cleared nor faulted in again.
    if (!source.dataset) return err(NetcdfError::NetcdfRead(NcError::VariableNotFound(v.name)));
    auto r = nc4::read_variable_f64(*source.dataset, selection, *out, nc4_->pool, planned);
    if (r) return std::move(r).value();
    out->clear();
    if (source.falls_back(r.error())) {
      if (auto fallback = read_hdf5_variable(source, Hdf5ReadFor::kFallback, v.name, v.lengths(), selection, out,
                                             nc4_->pool, planned)) {
        return fallback;
      }
    }
    return err(NetcdfError::NetcdfRead(std::move(r).error().error));
  }

  // A whole number of the dataset's chunks along the axis where it is chunked.
  uint64_t band_length(const VariableState& v, size_t axis, uint64_t wanted) const override {
    wanted = std::max<uint64_t>(1, wanted);
    const auto& d = v.source_or_none().access;
    if (!d || !*d) return wanted;
    // Empty for a dataset that is not chunked.
    auto chunk = d->value().chunk_shape();
    if (!chunk || axis >= chunk.value().size() || axis >= d->value().dataspace().dims.size() ||
        chunk.value()[axis] == 0) {
      return wanted;
    }
    const uint64_t block = chunk.value()[axis];
    return std::max<uint64_t>(1, wanted / block) * block;
  }

  std::optional<std::vector<uint64_t>> stored_shape(const VariableState& v) const override {
    const auto& opened = v.source_or_none().read_first();
    if (!opened || !*opened) return std::nullopt;
    return opened->value().dataspace().dims;
  }

  common::WorkerPool* pool() const override { return nc4_->pool; }

  common::WorkerPool* plan_pool() const override {
    if (!nc4_->hdf5) return nullptr;
    return nc4_->pool ? nc4_->pool : &hdf5::WorkerPool::shared();
  }

  const hdf5::Dataset* planned_dataset(const VariableState& v) const override {
    const auto* d = v.source_or_none().read_first().get();
    return d && d->ok() ? &d->value() : nullptr;
  }

 private:
  std::unique_ptr<Nc4File> nc4_;
  NcFormat format_;
};

}  // namespace

std::shared_ptr<const Backend> make_nc4_backend(std::unique_ptr<Nc4File> nc4, NcFormat format) {
  return std::make_shared<const Nc4Backend>(std::move(nc4), format);
}

const Nc4File* nc4_file_of(const Backend& backend) {
  const auto* nc4 = dynamic_cast<const Nc4Backend*>(&backend);
  return nc4 ? &nc4->file() : nullptr;
}

}  // namespace netcdf::detail
