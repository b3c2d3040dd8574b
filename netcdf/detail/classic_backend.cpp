// The classic back-end: a classic variable is read in slabs straight into the result (slab_read.h), each
// slab by classic/read.cpp; a read that fails is read again through the access layer's HDF5 handle where
// the file has one, and the classic error stands when that fails too.
#include "netcdf/detail/classic_backend.h"

#include <algorithm>

#include "hdf5/hdf5.h"
#include "netcdf/detail/slab_plan.h"
#include "netcdf/detail/slab_read.h"
#include "netcdf/detail/variable_source.h"

namespace netcdf::detail {

using common::err;
using common::Result;

namespace {

class ClassicBackend final : public Backend {
 public:
  ClassicBackend(ClassicFile file, std::shared_ptr<hdf5::Hdf5File> access)
      : file_(std::move(file)), access_(std::move(access)) {}

  const ClassicFile& file() const { return file_; }

  NcFormat format() const override { return file_.format; }
  bool has_hdf5_handle() const override { return access_ != nullptr; }

  Result<const NcVariable*, NcError> find_variable(std::string_view path) const override {
    if (const NcVariable* v = file_.root.find_variable_by_path(path)) return v;
    return err(NcError::VariableNotFound(std::string(path)));
  }

  Result<const NcGroup*, NcError> root_group() const override { return &file_.root; }

  Result<std::vector<std::string>, NcError> read_strings(std::string_view name) const override {
    return file_.read_strings(name);
  }

  // A header that holds the streaming record count leaves the record dimension's length unknown.
  NetcdfError unresolved_dimension(const NcDimension& d, NetcdfError unresolved) const override {
    if (file_.streaming_numrecs && d.is_unlimited) {
      const uint64_t streaming = file_.format == NcFormat::Cdf5 ? UINT64_MAX : 0xFFFFFFFFu;
      return NetcdfError::StreamingRecordCount(d.name, streaming);
    }
    return unresolved;
  }

  std::shared_ptr<const VariableSource> resolve_source(std::string_view name, bool overridden) const override {
    return std::make_shared<const VariableSource>(resolve_variable_source(nullptr, access_, name, overridden));
  }

  Result<std::vector<uint64_t>, NetcdfError> read_f64(const VariableState& v, const Selection& selection,
                                                      uint64_t n, std::vector<double>* out,
                                                      const hdf5::PlannedChunks* planned) const override {
    const std::vector<uint64_t> lengths = v.lengths();
    const VariableSource& source = v.source_or_none();
    // Overridden dimension: a dimension resolved from a dataset extent of the access layer's handle.
    if (v.has_overridden_dimension) {
      return read_hdf5_variable(source, Hdf5ReadFor::kOverriddenDimension, v.name, lengths, selection, out, nullptr,
                                planned);
    }
    // A classic read appends to `out`, so it starts empty.
    if (out != nullptr) out->clear();
    // A classic file holds every selected element in its own bytes: reserving beyond what the file can
    // hold only happens for a header that lies, and the read then fails at the file's end.
    const uint64_t size = std::max<uint64_t>(1, NcType(static_cast<NcType::Kind>(v.nc_type)).size());
    const uint64_t cap = file_.data ? file_.data->size() / size : 0;
    // Slabs go straight into the result: no array per slab, no second copy.
    const auto read = [&](const Selection& slab,
                          std::vector<double>* values) -> Result<std::vector<uint64_t>, NetcdfError> {
      auto r = values ? file_.append_variable_f64(v.name, slab, *values) : file_.check_variable_f64(v.name, slab);
      if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
      return std::move(r).value();
    };
    auto r = slab_read(v.name, lengths, selection, n, cap, out, read);
    if (r || out == nullptr) return r;
    out->clear();
    // A classic file read through an HDF5 handle of its own (one that also opens as HDF5).
    if (auto fallback = read_hdf5_variable(source, Hdf5ReadFor::kFallback, v.name, lengths, selection, out, nullptr,
                                           planned)) {
      return fallback;
    }
    return r;
  }

  uint64_t band_length(const VariableState&, size_t, uint64_t wanted) const override {
    return std::max<uint64_t>(1, wanted);
  }

  std::optional<std::vector<uint64_t>> stored_shape(const VariableState& v) const override {
    const auto& opened = v.source_or_none().read_first();
    if (!opened || !*opened) return std::nullopt;
    return opened->value().dataspace().dims;
  }

  common::WorkerPool* pool() const override { return nullptr; }
  // A classic file has no chunks.
  common::WorkerPool* plan_pool() const override { return nullptr; }
  const hdf5::Dataset* planned_dataset(const VariableState&) const override { return nullptr; }

 private:
  ClassicFile file_;
  std::shared_ptr<hdf5::Hdf5File> access_;
};

}  // namespace

std::shared_ptr<const Backend> make_classic_backend(ClassicFile file, std::shared_ptr<hdf5::Hdf5File> access) {
  return std::make_shared<const ClassicBackend>(std::move(file), std::move(access));
}

const ClassicFile* classic_file_of(const Backend& backend) {
  const auto* classic = dynamic_cast<const ClassicBackend*>(&backend);
  return classic ? &classic->file() : nullptr;
}

}  // namespace netcdf::detail
