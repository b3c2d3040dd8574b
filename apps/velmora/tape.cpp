#include "apps/velmora/tape.h"

#include <fmt/format.h>

#include <algorithm>

#include "apps/velmora/paths.h"
#include "common/ascii.h"
#include "common/checked.h"
#include "common/utf8.h"

namespace velmora {

namespace {

// WRF's record axis: a first dimension named "time" in any ASCII case.
bool is_time_dimension(std::string_view name) { return common::equal_ignoring_ascii_case(name, "time"); }

double first_attribute_f64(const netcdf::NetcdfVariable& variable, std::string_view name, double fallback) {
  const netcdf::NcAttribute* attribute = variable.attribute(name);
  if (attribute == nullptr) return fallback;
  return attribute->value.first_f64().value_or(fallback);
}

using common::AxisSelection;

// A lookup that could not be answered, behind the tape's path as a failed open is.
std::string lookup_error(const netcdf::NetcdfFile& tape, const netcdf::NetcdfError& error) {
  return fmt::format("{}: {}", common::utf8_lossy(tape.path()), error.message());
}

// The text of the first record of Times, the record whose fields are published: a time found in a later
// record, or spelled across two, would label them with another record's time. The texts come in
// row-major order of the variable's leading axes (one per record for classic characters, one per
// character for the one-byte strings a netCDF-4 tape stores), so of n records the first is the first
// 1/n of them; a Times without a record axis is one record. Nothing when Times is absent, cannot be read
// as texts or holds no record; fails, as every lookup of the tape does, when its metadata cannot be built
// (the records could not be told apart).
common::Result<std::optional<std::string>, std::string> first_times_record(const netcdf::NetcdfFile& tape) {
  auto found = tape.lookup("Times");
  if (!found.ok()) return common::err(lookup_error(tape, found.error()));
  const std::optional<netcdf::NetcdfVariable>& variable = *found;
  if (!variable) return std::optional<std::string>();
  auto texts = tape.read_strings("Times");
  if (!texts.ok() || texts->empty()) return std::optional<std::string>();
  size_t per_record = texts->size();
  const auto& dims = variable->dimensions();
  if (!dims.empty() && is_time_dimension(dims.front().name)) {
    const uint64_t records = dims.front().len;
    if (records == 0 || texts->size() % records != 0) return std::optional<std::string>();
    per_record = static_cast<size_t>(texts->size() / records);
  }
  std::string first;
  for (size_t i = 0; i < per_record; ++i) first += (*texts)[i];
  return std::optional<std::string>(std::move(first));
}

}  // namespace

std::string shape_debug(const std::vector<uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

common::Result<TapeVariable, std::string> TapeVariable::open(const netcdf::NetcdfFile& tape, std::string_view name) {
  auto found = tape.lookup(name);
  // A tape whose metadata cannot be built, or whose records cannot be counted, says why: the variable
  // may well be there.
  if (!found.ok()) return common::err(lookup_error(tape, found.error()));
  std::optional<netcdf::NetcdfVariable>& variable = *found;
  if (!variable) return common::err(fmt::format("{} has no {}, which the velmora needs", tape.path(), name));
  auto checked = variable->check_read_f64();
  if (!checked.ok()) return common::err(fmt::format("{}: {}", name, checked.error().message()));

  std::vector<uint64_t> shape = std::move(checked).value();
  // The check has counted the whole variable, so its product fits.
  const uint64_t all = common::checked_product(shape).value_or(0);
  uint64_t count = all;
  const auto& dims = variable->dimensions();
  const bool time_axis = !dims.empty() && is_time_dimension(dims.front().name) && !shape.empty();
  if (time_axis) {
    shape.erase(shape.begin());
    // The product of the remaining axes can only overflow if the record axis was empty, in which case
    // there are no values to keep.
    const auto kept = common::checked_product(shape);
    if (kept && all > *kept) count = *kept;
  }
  const double scale = first_attribute_f64(*variable, "scale_factor", 1.0);
  const double offset = first_attribute_f64(*variable, "add_offset", 0.0);
  return TapeVariable(std::move(*variable), time_axis, std::move(shape), count, scale, offset);
}

uint64_t TapeVariable::band_length(size_t axis, uint64_t wanted) const {
  return variable_.band_length(axis + (time_axis_ ? 1 : 0), wanted);
}

common::Selection TapeVariable::in_first_record(const common::Selection& selection) const {
  common::Selection full;
  full.reserve(selection.size() + 1);
  if (time_axis_) full.push_back(AxisSelection::Index(0));
  full.insert(full.end(), selection.begin(), selection.end());
  return full;
}

void TapeVariable::declare(netcdf::ReadPlan& plan, const common::Selection& selection, bool maybe) const {
  if (maybe) {
    plan.maybe_read(variable_, in_first_record(selection));
  } else {
    plan.read(variable_, in_first_record(selection));
  }
}

void TapeVariable::declare_all(netcdf::ReadPlan& plan) const {
  if (count_ != 0) declare(plan, common::Selection(shape_.size(), AxisSelection::All()));
}

void TapeVariable::declare_range(netcdf::ReadPlan& plan, uint64_t first, uint64_t count, bool maybe) const {
  for (const common::Selection& piece : range_pieces(first, count)) declare(plan, piece, maybe);
}

bool TapeVariable::holds_its_shape() const {
  const auto n = common::checked_product(shape_);
  return n && *n == count_;
}

common::Result<void, std::string> TapeVariable::read_unscaled(const common::Selection& selection,
                                                              std::vector<double>& out, bool append,
                                                              std::vector<double>& scratch) const {
  auto r = variable_.read_f64(in_first_record(selection), append ? scratch : out);
  if (!r.ok()) return common::err(fmt::format("{}: {}", name(), r.error().message()));
  if (append) out.insert(out.end(), scratch.begin(), scratch.end());
  return {};
}

void TapeVariable::apply_scale(double* values, size_t n) const {
  if (scale_ == 1.0 && offset_ == 0.0) return;
  for (size_t i = 0; i < n; ++i) {
    const double scaled = values[i] * scale_;
    values[i] = scaled + offset_;
  }
}

common::Result<void, std::string> TapeVariable::read(const common::Selection& selection,
                                                     std::vector<double>& out) const {
  std::vector<double> unused;
  RETURN_IF_ERROR(read_unscaled(selection, out, false, unused));
  apply_scale(out.data(), out.size());
  return {};
}

common::Result<std::vector<double>, std::string> TapeVariable::read_all() const {
  std::vector<double> values;
  if (count_ == 0) return values;
  RETURN_IF_ERROR(read(common::Selection(shape_.size(), AxisSelection::All()), values));
  return values;
}

namespace {

// The selections that together read the row-major positions [begin, end) of an array of `shape`, in
// order: the partial first and last positions of an axis are taken apart, whole runs in between as one
// slice with every axis behind it whole. A range that is one block of the array is one selection.
void cover_range(const std::vector<uint64_t>& shape, size_t axis, uint64_t begin, uint64_t end,
                 common::Selection& prefix, std::vector<common::Selection>& out) {
  uint64_t inner = 1;  // positions per step of this axis
  for (size_t a = axis + 1; a < shape.size(); ++a) inner *= shape[a];
  const auto whole_behind = [&](common::Selection s) {
    s.resize(shape.size(), AxisSelection::All());
    out.push_back(std::move(s));
  };
  if (axis == shape.size() || (begin == 0 && end == inner * shape[axis])) {
    whole_behind(prefix);
    return;
  }
  uint64_t first = begin / inner;
  uint64_t last = (end - 1) / inner;  // inclusive
  const auto descend = [&](uint64_t i, uint64_t b, uint64_t e) {
    prefix.push_back(AxisSelection::Index(i));
    cover_range(shape, axis + 1, b, e, prefix, out);
    prefix.pop_back();
  };
  if (first == last) {
    descend(first, begin - first * inner, end - first * inner);
    return;
  }
  if (begin % inner != 0) descend(first++, begin % inner, inner);
  const bool tail = end % inner != 0;
  const uint64_t whole_end = tail ? last : last + 1;
  if (first < whole_end) {
    common::Selection s = prefix;
    s.push_back(AxisSelection::Slice(first, whole_end));
    whole_behind(std::move(s));
  }
  if (tail) descend(last, 0, end % inner);
}

}  // namespace

common::Result<void, std::string> TapeVariable::read_range(uint64_t first, uint64_t count,
                                                           std::vector<double>& out) const {
  if (count == 0 || first > count_ || count > count_ - first) {
    out.clear();
    if (count == 0) return {};
    return common::err(fmt::format("{}: values {} to {} lie beyond its {}", name(), first, first + count, count_));
  }
  const std::vector<common::Selection> pieces = range_pieces(first, count);
  // One piece replaces what `out` held in place; several are appended to it one after another.
  if (pieces.size() != 1) out.clear();
  std::vector<double> scratch;
  for (size_t i = 0; i < pieces.size(); ++i) RETURN_IF_ERROR(read_unscaled(pieces[i], out, i > 0, scratch));
  apply_scale(out.data(), out.size());
  return {};
}

std::vector<common::Selection> TapeVariable::range_pieces(uint64_t first, uint64_t count) const {
  std::vector<common::Selection> pieces;
  if (count == 0 || first > count_ || count > count_ - first) return pieces;
  common::Selection prefix;
  cover_range(shape_, 0, first, first + count, prefix, pieces);
  return pieces;
}

common::Result<TapeArray, std::string> read_tape_variable(const netcdf::NetcdfFile& tape, std::string_view name) {
  ASSIGN_OR_RETURN(TapeVariable variable, TapeVariable::open(tape, name));
  TapeArray out;
  ASSIGN_OR_RETURN(out.values, variable.read_all());
  out.shape = variable.shape();
  return out;
}

common::Result<std::vector<double>, std::string> read_surface_plane(const netcdf::NetcdfFile& tape,
                                                                    std::string_view name, uint64_t cells) {
  ASSIGN_OR_RETURN(TapeVariable variable, TapeVariable::open(tape, name));
  if (variable.shape().size() != 2 || variable.value_count() != cells) {
    return common::err(
        fmt::format("{}: expected a {}-cell surface plane, got {}", name, cells, shape_debug(variable.shape())));
  }
  return variable.read_all();
}

common::Result<bool, std::string> tape_has(const netcdf::NetcdfFile& tape, std::string_view name) {
  auto found = tape.lookup(name);
  if (!found.ok()) return common::err(lookup_error(tape, found.error()));
  return found->has_value();
}

common::Result<std::vector<double>, std::string> read_rain_total(const netcdf::NetcdfFile& tape, uint64_t cells) {
  ASSIGN_OR_RETURN(std::vector<double> total, read_surface_plane(tape, "RAINNC", cells));
  ASSIGN_OR_RETURN(const bool convective_there, tape_has(tape, "RAINC"));
  if (!convective_there) return total;
  ASSIGN_OR_RETURN(std::vector<double> convective, read_surface_plane(tape, "RAINC", cells));
  const size_t n = std::min(total.size(), convective.size());
  total.resize(n);
  for (size_t i = 0; i < n; ++i) total[i] = convective[i] + total[i];
  return total;
}

common::Result<TapeGrid, std::string> read_tape_grid(const netcdf::NetcdfFile& tape) {
  ASSIGN_OR_RETURN(TapeVariable xlat, TapeVariable::open(tape, "XLAT"));
  ASSIGN_OR_RETURN(TapeVariable xlong, TapeVariable::open(tape, "XLONG"));

  // Of a plane only the first column of XLAT (one latitude per row) and the first row of XLONG are read.
  std::vector<double> lats;
  const std::vector<uint64_t>& ls = xlat.shape();
  if (ls.size() == 1 && xlat.holds_its_shape()) {
    ASSIGN_OR_RETURN(lats, xlat.read_all());
  } else if (ls.size() == 2 && xlat.holds_its_shape() && (ls[1] > 0 || ls[0] == 0)) {
    if (ls[0] > 0) RETURN_IF_ERROR(xlat.read({AxisSelection::All(), AxisSelection::Index(0)}, lats));
  } else {
    return common::err(std::string("XLAT must be a vector or a plane"));
  }

  std::vector<double> lons;
  const std::vector<uint64_t>& ns = xlong.shape();
  if (ns.size() == 1 && xlong.holds_its_shape()) {
    ASSIGN_OR_RETURN(lons, xlong.read_all());
  } else if (ns.size() == 2 && xlong.holds_its_shape() && xlong.value_count() >= ns[1]) {
    if (ns[1] > 0) RETURN_IF_ERROR(xlong.read({AxisSelection::Index(0), AxisSelection::All()}, lons));
  } else {
    return common::err(std::string("XLONG must be a vector or a plane"));
  }
  return grid_from_coordinates(lats, lons);
}

std::optional<std::pair<uint64_t, uint64_t>> declare_tape_grid(const netcdf::NetcdfFile& tape, netcdf::ReadPlan& plan) {
  auto xlat = TapeVariable::open(tape, "XLAT");
  auto xlong = TapeVariable::open(tape, "XLONG");
  if (!xlat.ok() || !xlong.ok()) return std::nullopt;
  std::optional<uint64_t> rows, cols;
  const std::vector<uint64_t>& ls = xlat->shape();
  if (ls.size() == 1 && xlat->holds_its_shape()) {
    xlat->declare_all(plan);
    rows = ls[0];
  } else if (ls.size() == 2 && xlat->holds_its_shape() && (ls[1] > 0 || ls[0] == 0)) {
    if (ls[0] > 0) xlat->declare(plan, {AxisSelection::All(), AxisSelection::Index(0)});
    rows = ls[0];
  }
  const std::vector<uint64_t>& ns = xlong->shape();
  if (ns.size() == 1 && xlong->holds_its_shape()) {
    xlong->declare_all(plan);
    cols = ns[0];
  } else if (ns.size() == 2 && xlong->holds_its_shape() && xlong->value_count() >= ns[1]) {
    if (ns[1] > 0) xlong->declare(plan, {AxisSelection::Index(0), AxisSelection::All()});
    cols = ns[1];
  }
  if (!rows || !cols) return std::nullopt;
  return std::pair{*rows, *cols};
}

void declare_surface_plane(const netcdf::NetcdfFile& tape, std::string_view name, netcdf::ReadPlan& plan) {
  if (!tape.variable(name)) return;
  if (auto variable = TapeVariable::open(tape, name); variable.ok()) variable->declare_all(plan);
}

common::Result<ValidTime, std::string> read_valid_time(const netcdf::NetcdfFile& tape) {
  const std::string name = common::utf8_lossy(file_name(tape.path()).value_or(std::string_view()));
  if (auto t = scan_valid_timestamp(name)) return *t;
  ASSIGN_OR_RETURN(const std::optional<std::string> first, first_times_record(tape));
  if (first) {
    if (auto t = scan_valid_timestamp(*first)) return *t;
  }
  return common::err(fmt::format("{}: no valid time in its name or its Times", tape.path()));
}

}  // namespace velmora
