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

common::Result<double, netcdf::NetcdfError> first_attribute_f64(const netcdf::NetcdfVariable& variable,
                                                                std::string_view name, double fallback) {
  ASSIGN_OR_RETURN(const netcdf::NcAttribute* attribute, variable.attribute(name));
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

std::string naming_the_tape(std::string message, const std::string& path) {
  const std::string shown = common::utf8_lossy(path);
  const bool named = message.starts_with(shown) && message.size() > shown.size() &&
                     (message[shown.size()] == ':' || message[shown.size()] == ' ');
  return named ? message : shown + ": " + message;
}

std::string shape_debug(const std::vector<uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

common::Result<TapeVariable, std::string> TapeVariable::look_up_needed(const netcdf::NetcdfFile& tape,
                                                                       std::string_view name) {
  return look_up(tape, name).variable;
}

LookedUpVariable TapeVariable::look_up(const netcdf::NetcdfFile& tape, std::string_view name) {
  auto found = tape.lookup(name);
  // A tape whose metadata cannot be built, or whose records cannot be counted, says why: the variable
  // may well be there.
  if (!found.ok()) return {true, common::err(lookup_error(tape, found.error()))};
  std::optional<netcdf::NetcdfVariable>& variable = *found;
  if (!variable) return {false, common::err(fmt::format("{} has no {}, which the velmora needs", tape.path(), name))};
  auto checked = variable->check_read_f64();
  if (!checked.ok()) return {true, common::err(fmt::format("{}: {}", name, checked.error().message()))};

  std::vector<uint64_t> shape = std::move(checked).value();
  // The check has counted the whole variable, so its product fits.
  const uint64_t all = common::checked_product(shape).value_or(0);
  uint64_t count = all;
  const auto& dims = variable->dimensions();
  const bool time_axis = !dims.empty() && is_time_dimension(dims.front().name) && !shape.empty();
  // A netCDF-4 variable created and never written stores no record while the tape's time axis counts
  // one: its first record is nothing a read could give.
  if (time_axis && shape.front() != 0) {
    const auto stored = variable->stored_shape();
    if (stored && !stored->empty() && stored->front() == 0) {
      return {true, common::err(fmt::format("{}: the variable holds no record (it was never written), while "
                                            "the tape's {} has {}",
                                            name, dims.front().name, shape.front()))};
    }
  }
  if (time_axis) {
    shape.erase(shape.begin());
    // The product of the remaining axes can only overflow if the record axis was empty, in which case
    // there are no values to keep.
    const auto kept = common::checked_product(shape);
    if (kept && all > *kept) count = *kept;
  }
  // An attribute of a type the netCDF view does not carry fails the variable, not the tape: the scale
  // and offset cannot be told while the list is not the file's.
  auto scale = first_attribute_f64(*variable, "scale_factor", 1.0);
  if (!scale.ok()) return {true, common::err(lookup_error(tape, scale.error()))};
  auto offset = first_attribute_f64(*variable, "add_offset", 0.0);
  if (!offset.ok()) return {true, common::err(lookup_error(tape, offset.error()))};
  return {true, TapeVariable(std::move(*variable), time_axis, std::move(shape), count, *scale, *offset)};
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

std::vector<common::Selection> TapeVariable::selections(const TapePart& part) const {
  std::vector<common::Selection> out;
  switch (part.kind_) {
    case TapePart::Kind::kWhole:
      if (count_ != 0) out.push_back(in_first_record(common::Selection(shape_.size(), AxisSelection::All())));
      break;
    case TapePart::Kind::kSelection:
      out.push_back(in_first_record(part.selection_));
      break;
    case TapePart::Kind::kValues: {
      const uint64_t first = part.first_;
      const uint64_t count = part.count_;
      if (count == 0 || first > count_ || count > count_ - first) break;
      std::vector<common::Selection> pieces;
      common::Selection prefix;
      cover_range(shape_, 0, first, first + count, prefix, pieces);
      out.reserve(pieces.size());
      for (const common::Selection& piece : pieces) out.push_back(in_first_record(piece));
      break;
    }
  }
  return out;
}

void TapeVariable::declare(netcdf::ReadPlan& plan, const TapePart& part, bool maybe) const {
  for (const common::Selection& selection : selections(part)) {
    if (maybe) {
      plan.maybe_read(variable_, selection);
    } else {
      plan.read(variable_, selection);
    }
  }
}

bool TapeVariable::holds_its_shape() const {
  const auto n = common::checked_product(shape_);
  return n && *n == count_;
}

common::Result<void, std::string> TapeVariable::read_unscaled(const common::Selection& selection,
                                                              std::vector<double>& out, bool append,
                                                              std::vector<double>& scratch) const {
  auto r = variable_.read_f64(selection, append ? scratch : out);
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

common::Result<void, std::string> TapeVariable::read(const TapePart& part, std::vector<double>& out) const {
  if (part.kind_ == TapePart::Kind::kValues) {
    const uint64_t first = part.first_;
    const uint64_t count = part.count_;
    if (count == 0 || first > count_ || count > count_ - first) {
      out.clear();
      if (count == 0) return {};
      return common::err(fmt::format("{}: values {} to {} lie beyond its {}", name(), first, first + count, count_));
    }
  }
  const std::vector<common::Selection> pieces = selections(part);
  // One piece replaces what `out` held in place; several are appended to it one after another.
  if (pieces.size() != 1) out.clear();
  std::vector<double> scratch;
  for (size_t i = 0; i < pieces.size(); ++i) RETURN_IF_ERROR(read_unscaled(pieces[i], out, i > 0, scratch));
  apply_scale(out.data(), out.size());
  return {};
}

common::Result<std::vector<double>, std::string> TapeVariable::read_all() const {
  std::vector<double> values;
  RETURN_IF_ERROR(read(TapePart::whole(), values));
  return values;
}

common::Result<std::vector<double>, std::string> read_surface_plane(const netcdf::NetcdfFile& tape,
                                                                    std::string_view name, uint64_t cells) {
  return read_surface_plane(TapeVariable::look_up_needed(tape, name), cells);
}

common::Result<std::vector<double>, std::string> read_surface_plane(
    const common::Result<TapeVariable, std::string>& looked_up, uint64_t cells) {
  if (!looked_up.ok()) return common::err(looked_up.error());
  const TapeVariable& variable = *looked_up;
  if (variable.shape().size() != 2 || variable.value_count() != cells) {
    return common::err(fmt::format("{}: expected a {}-cell surface plane, got {}", variable.name(), cells,
                                   shape_debug(variable.shape())));
  }
  return variable.read_all();
}

common::Result<std::vector<double>, std::string> read_rain_total(const netcdf::NetcdfFile& tape, uint64_t cells) {
  return read_rain_total(TapeVariable::look_up_needed(tape, "RAINNC"), TapeVariable::look_up(tape, "RAINC"), cells);
}

common::Result<std::vector<double>, std::string> read_rain_total(
    const common::Result<TapeVariable, std::string>& rainnc, const LookedUpVariable& rainc, uint64_t cells) {
  ASSIGN_OR_RETURN(std::vector<double> total, read_surface_plane(rainnc, cells));
  if (!rainc.present) return total;
  ASSIGN_OR_RETURN(std::vector<double> convective, read_surface_plane(rainc.variable, cells));
  const size_t n = std::min(total.size(), convective.size());
  total.resize(n);
  for (size_t i = 0; i < n; ++i) total[i] = convective[i] + total[i];
  return total;
}

common::Result<CoordinateRead, std::string> latitude_read(const TapeVariable& xlat) {
  const std::vector<uint64_t>& s = xlat.shape();
  if (s.size() == 1 && xlat.holds_its_shape()) {
    if (s[0] == 0) return CoordinateRead{};
    return CoordinateRead{common::Selection{AxisSelection::All()}, s[0]};
  }
  if (s.size() == 2 && xlat.holds_its_shape() && (s[1] > 0 || s[0] == 0)) {
    if (s[0] == 0) return CoordinateRead{};
    return CoordinateRead{common::Selection{AxisSelection::All(), AxisSelection::Index(0)}, s[0]};
  }
  return common::err(std::string("XLAT must be a vector or a plane"));
}

common::Result<CoordinateRead, std::string> longitude_read(const TapeVariable& xlong) {
  const std::vector<uint64_t>& s = xlong.shape();
  if (s.size() == 1 && xlong.holds_its_shape()) {
    if (s[0] == 0) return CoordinateRead{};
    return CoordinateRead{common::Selection{AxisSelection::All()}, s[0]};
  }
  if (s.size() == 2 && xlong.holds_its_shape() && xlong.value_count() >= s[1]) {
    if (s[1] == 0) return CoordinateRead{};
    return CoordinateRead{common::Selection{AxisSelection::Index(0), AxisSelection::All()}, s[1]};
  }
  return common::err(std::string("XLONG must be a vector or a plane"));
}

GridReads grid_reads(const common::Result<TapeVariable, std::string>& xlat,
                     const common::Result<TapeVariable, std::string>& xlong) {
  GridReads reads{&xlat, &xlong, common::err(std::string()), common::err(std::string())};
  if (xlat.ok()) reads.lat = latitude_read(*xlat);
  if (xlong.ok()) reads.lon = longitude_read(*xlong);
  return reads;
}

void declare_grid(netcdf::ReadPlan& plan, const GridReads& reads) {
  if (!reads.xlat->ok() || !reads.xlong->ok() || !reads.lat.ok()) return;
  if (reads.lat->selection) (*reads.xlat)->declare(plan, TapePart::at(*reads.lat->selection));
  if (reads.lon.ok() && reads.lon->selection) (*reads.xlong)->declare(plan, TapePart::at(*reads.lon->selection));
}

common::Result<TapeGrid, std::string> read_tape_grid(const netcdf::NetcdfFile& tape) {
  const auto xlat = TapeVariable::look_up_needed(tape, "XLAT");
  if (!xlat.ok()) return common::err(xlat.error());
  const auto xlong = TapeVariable::look_up_needed(tape, "XLONG");
  return read_tape_grid(grid_reads(xlat, xlong));
}

common::Result<TapeGrid, std::string> read_tape_grid(const GridReads& reads) {
  if (!reads.xlat->ok()) return common::err(reads.xlat->error());
  if (!reads.xlong->ok()) return common::err(reads.xlong->error());
  // Of a plane only the first column of XLAT (one latitude per row) and the first row of XLONG are read.
  std::vector<double> lats, lons;
  if (!reads.lat.ok()) return common::err(reads.lat.error());
  if (reads.lat->selection) RETURN_IF_ERROR((*reads.xlat)->read(TapePart::at(*reads.lat->selection), lats));
  if (!reads.lon.ok()) return common::err(reads.lon.error());
  if (reads.lon->selection) RETURN_IF_ERROR((*reads.xlong)->read(TapePart::at(*reads.lon->selection), lons));
  return grid_from_coordinates(lats, lons);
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
