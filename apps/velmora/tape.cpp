#include "apps/velmora/tape.h"

#include <fmt/format.h>

#include <algorithm>

#include "apps/velmora/paths.h"
#include "common/checked.h"
#include "common/utf8.h"

namespace velmora {

namespace {

// WRF's record axis: a first dimension named "time" in any ASCII case.
bool is_time_dimension(std::string_view name) {
  if (name.size() != 4) return false;
  static constexpr char kTime[] = "time";
  for (size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTime[i]) return false;
  }
  return true;
}

double first_attribute_f64(const netcdf::NetcdfVariable& variable, std::string_view name, double fallback) {
  const netcdf::NcAttribute* attribute = variable.attribute(name);
  if (attribute == nullptr) return fallback;
  return attribute->value.first_f64().value_or(fallback);
}

using common::AxisSelection;

}  // namespace

std::string shape_debug(const std::vector<uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

common::Result<TapeVariable, std::string> TapeVariable::open(const netcdf::NetcdfFile& tape, std::string_view name) {
  auto variable = tape.variable(name);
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

bool TapeVariable::holds_its_shape() const {
  const auto n = common::checked_product(shape_);
  return n && *n == count_;
}

common::Result<void, std::string> TapeVariable::read(const common::Selection& selection,
                                                     std::vector<double>& out) const {
  common::Selection full;
  full.reserve(selection.size() + 1);
  if (time_axis_) full.push_back(AxisSelection::Index(0));
  full.insert(full.end(), selection.begin(), selection.end());
  auto r = variable_.read_f64(full, out);
  if (!r.ok()) return common::err(fmt::format("{}: {}", name(), r.error().message()));
  if (scale_ != 1.0 || offset_ != 0.0) {
    for (double& v : out) {
      const double scaled = v * scale_;
      v = scaled + offset_;
    }
  }
  return {};
}

common::Result<std::vector<double>, std::string> TapeVariable::read_all() const {
  std::vector<double> values;
  if (count_ == 0) return values;
  RETURN_IF_ERROR(read(common::Selection(shape_.size(), AxisSelection::All()), values));
  return values;
}

LevelPlanes::LevelPlanes(TapeVariable variable, uint64_t cells)
    : variable_(std::move(variable)), cells_(cells), plane_axes_from_(variable_.shape().size() + 1) {
  const std::vector<uint64_t>& shape = variable_.shape();
  // The first axis from which the trailing axes hold exactly one plane.
  uint64_t inner = 1;
  for (size_t j = shape.size() + 1; j-- > 0;) {
    if (inner == cells) plane_axes_from_ = j;
    if (j == 0) break;
    const auto next = common::checked_mul(inner, shape[j - 1]);
    if (!next) break;
    inner = *next;
  }
  if (plane_axes_from_ <= shape.size()) selection_.assign(shape.size(), AxisSelection::All());
}

common::Result<void, std::string> LevelPlanes::read(uint64_t k, std::vector<double>& out) {
  const std::vector<uint64_t>& shape = variable_.shape();
  const auto end = common::checked_mul(k + 1, cells_);
  if (!end || *end > variable_.value_count()) {
    return common::err(fmt::format("{}: level {} lies beyond its {} values", variable_.name(), k,
                                   variable_.value_count()));
  }
  if (plane_axes_from_ <= shape.size()) {
    uint64_t rest = k;
    for (size_t i = plane_axes_from_; i-- > 0;) {
      selection_[i] = AxisSelection::Index(rest % shape[i]);
      rest /= shape[i];
    }
    return variable_.read(selection_, out);
  }
  if (!have_whole_) {
    ASSIGN_OR_RETURN(whole_, variable_.read_all());
    have_whole_ = true;
  }
  out.assign(whole_.begin() + static_cast<std::ptrdiff_t>(k * cells_),
             whole_.begin() + static_cast<std::ptrdiff_t>(*end));
  return {};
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

common::Result<std::vector<double>, std::string> read_rain_total(const netcdf::NetcdfFile& tape, uint64_t cells) {
  ASSIGN_OR_RETURN(std::vector<double> total, read_surface_plane(tape, "RAINNC", cells));
  if (!tape.variable("RAINC")) return total;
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

common::Result<ValidTime, std::string> read_valid_time(const netcdf::NetcdfFile& tape) {
  const std::string name = common::utf8_lossy(file_name(tape.path()).value_or(std::string_view()));
  if (auto t = scan_valid_timestamp(name)) return *t;
  auto times = tape.file()->read_strings("Times");
  if (times.ok()) {
    std::string joined;
    for (const std::string& record : *times) joined += record;
    if (auto t = scan_valid_timestamp(joined)) return *t;
  }
  return common::err(fmt::format("{}: no valid time in its name or its Times", tape.path()));
}

}  // namespace velmora
