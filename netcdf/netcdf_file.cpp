// The file handle over its back-end: a lookup resolves the variable's dimensions through the file's
// overrides and hands its handle what the back-end resolved for its reads, once.
#include "netcdf/netcdf_file.h"

#include "netcdf/detail/backend.h"
#include "netcdf/detail/classic_backend.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/detail/nc4_backend.h"
#include "netcdf/detail/read_plan.h"
#include "netcdf/detail/slab_plan.h"
#include "netcdf/detail/unlimited_dimensions.h"

namespace netcdf {

using common::err;
using common::Result;

// The plan slot is created here once, and copies of this handle share it through the pointer, as
// do the variable handles made from it.
NetcdfFile::NetcdfFile(std::string path, std::shared_ptr<const detail::Backend> backend,
                       std::shared_ptr<const DimensionOverrides> overrides)
    : path_(std::move(path)),
      backend_(std::move(backend)),
      overrides_(std::move(overrides)),
      plan_slot_(detail::make_plan_slot()) {}

NcFormat NetcdfFile::format() const { return backend_->format(); }
bool NetcdfFile::has_hdf5_handle() const { return backend_->has_hdf5_handle(); }
common::WorkerPool* NetcdfFile::pool() const { return backend_->pool(); }

// Absence and failure both become nullopt here; a caller that must tell them apart uses lookup.
std::optional<NetcdfVariable> NetcdfFile::variable(std::string_view name) const {
  auto found = lookup(name);
  if (!found) return std::nullopt;
  return std::move(found).value();
}

// Finds the variable's metadata in the back-end, resolves each dimension against the overrides,
// then fills a shared state from which the handle is made. One unresolved dimension fails the
// whole lookup, so a handle returned from here has a final length for every axis.
Result<std::optional<NetcdfVariable>, NetcdfError> NetcdfFile::lookup(std::string_view name) const {
  auto found = backend_->find_variable(name);
  if (!found) {
    // Only VariableNotFound means absence. Other kinds say the metadata could not be read, and
    // must not look like a missing variable.
    if (found.error().kind() == NcError::Kind::VariableNotFound) return std::optional<NetcdfVariable>();
    return err(NetcdfError::NetcdfRead(std::move(found).error()));
  }
  const NcVariable& v = *found.value();
  auto state = std::make_shared<detail::VariableState>();
  // This is computed from the dimensions as the file declares them, before resolving, and is
  // needed again below when the source is chosen.
  state->has_overridden_dimension = detail::has_overridden_dimension(v.dimensions, *overrides_);
  state->dimensions.reserve(v.dimensions.size());
  for (const auto& d : v.dimensions) {
    auto r = detail::resolve_dimension(d, *overrides_);
    // The back-end turns the failure into the final error, since the reason a length is unknown
    // depends on the kind of file.
    if (!r) return err(backend_->unresolved_dimension(d, std::move(r).error()));
    state->dimensions.push_back(std::move(r).value());
  }
  // The handle keeps the name as the caller passed it, which may be a path, rather than the name
  // in the record.
  state->name = std::string(name);
  // The variable's record lives as long as the file's metadata: the handle keeps the back-end, not a copy.
  state->record = std::shared_ptr<const NcVariable>(backend_, &v);
  state->backend = backend_;
  // The source is resolved once during lookup, so later reads through the handle can use it
  // without searching by name again.
  state->source = backend_->resolve_source(name, state->has_overridden_dimension);
  state->nc_type = v.dtype.discriminant();
  // The slot itself is shared, not its present content, so a plan stored after this lookup is
  // still visible to the handle.
  state->plan = plan_slot_;
  return std::optional<NetcdfVariable>(detail::FileAccess::make_variable(std::move(state)));
}

Result<std::vector<NcAttribute>, NetcdfError> NetcdfFile::global_attributes() const {
  auto root = backend_->root_group();
  if (!root) return err(NetcdfError::NetcdfRead(std::move(root).error()));
  // The fault is kept as text in the group and does not stop the root group from being returned.
  // It has to be tested before the attributes are copied, or an incomplete list would pass as the
  // full one.
  if (!root.value()->attributes_fault.empty()) {
    return err(NetcdfError::NetcdfRead(NcError::InvalidData(root.value()->attributes_fault)));
  }
  return root.value()->attributes;
}

Result<std::vector<std::string>, NetcdfError> NetcdfFile::read_strings(std::string_view name) const {
  auto r = backend_->read_strings(name);
  if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
  return std::move(r).value();
}

namespace detail {

// The constructor is private, so code outside the class builds a file through this friend.
NetcdfFile FileAccess::make_file(std::string path, std::shared_ptr<const Backend> backend,
                                 std::shared_ptr<const DimensionOverrides> overrides) {
  return NetcdfFile(std::move(path), std::move(backend), std::move(overrides));
}

// Both helpers look through the handle to its back-end and leave the choice of result to the
// overload that takes a Backend.
const ClassicFile* classic_file_of(const NetcdfFile& file) { return classic_file_of(*FileAccess::backend(file)); }
const Nc4File* nc4_file_of(const NetcdfFile& file) { return nc4_file_of(*FileAccess::backend(file)); }

NetcdfFile classic_netcdf_file(std::string path, ClassicFile parsed,
                               std::shared_ptr<const DimensionOverrides> overrides) {
  return FileAccess::make_file(std::move(path), make_classic_backend(std::move(parsed), nullptr),
                               std::move(overrides));
}

// Unlike lookup, this searches and resolves nothing: the dimensions, the override flag and the
// type are taken as given, so the caller must pass lengths that are already final. The record and
// source members stay as VariableState constructs them. The back-end and plan slot are still those
// of the file.
NetcdfVariable variable_by_hand(const NetcdfFile& file, std::string name, std::vector<NcDimension> dimensions,
                                bool has_overridden_dimension, uint8_t nc_type) {
  auto state = std::make_shared<VariableState>();
  state->name = std::move(name);
  state->dimensions = std::move(dimensions);
  state->backend = FileAccess::backend(file);
  state->has_overridden_dimension = has_overridden_dimension;
  state->nc_type = nc_type;
  state->plan = FileAccess::plan_slot(file);
  return FileAccess::make_variable(std::move(state));
}

}  // namespace detail

}  // namespace netcdf
