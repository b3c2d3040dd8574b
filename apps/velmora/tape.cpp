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

// True when the array holds exactly as many values as its shape promises.
bool holds_its_shape(const TapeArray& a) {
  const auto n = common::checked_product(a.shape);
  return n && *n == a.values.size();
}

}  // namespace

std::string shape_debug(const std::vector<uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

common::Result<TapeArray, std::string> read_tape_variable(const netcdf::NetcdfFile& tape, std::string_view name) {
  const auto variable = tape.variable(name);
  if (!variable) return common::err(fmt::format("{} has no {}, which the velmora needs", tape.path(), name));
  auto read = variable->read_f64();
  if (!read.ok()) return common::err(fmt::format("{}: {}", name, read.error().message()));

  TapeArray out;
  out.shape = read->shape();
  out.values = std::move(read).value().take_values();
  const auto& dims = variable->dimensions();
  if (!dims.empty() && is_time_dimension(dims.front().name) && !out.shape.empty()) {
    out.shape.erase(out.shape.begin());
    // The product of the remaining axes can only overflow if the record axis was empty, in which case
    // there are no values to cut.
    const auto kept = common::checked_product(out.shape);
    if (kept && out.values.size() > *kept) out.values.resize(*kept);
  }

  const double scale = first_attribute_f64(*variable, "scale_factor", 1.0);
  const double offset = first_attribute_f64(*variable, "add_offset", 0.0);
  if (scale != 1.0 || offset != 0.0) {
    for (double& v : out.values) {
      const double scaled = v * scale;
      v = scaled + offset;
    }
  }
  return out;
}

common::Result<std::vector<double>, std::string> read_surface_plane(const netcdf::NetcdfFile& tape,
                                                                    std::string_view name, uint64_t cells) {
  ASSIGN_OR_RETURN(TapeArray a, read_tape_variable(tape, name));
  if (a.shape.size() != 2 || a.values.size() != cells) {
    return common::err(
        fmt::format("{}: expected a {}-cell surface plane, got {}", name, cells, shape_debug(a.shape)));
  }
  return std::move(a.values);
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
  ASSIGN_OR_RETURN(TapeArray xlat, read_tape_variable(tape, "XLAT"));
  ASSIGN_OR_RETURN(TapeArray xlong, read_tape_variable(tape, "XLONG"));

  std::vector<double> lats;
  if (xlat.shape.size() == 1 && holds_its_shape(xlat)) {
    lats = std::move(xlat.values);
  } else if (xlat.shape.size() == 2 && holds_its_shape(xlat) && (xlat.shape[1] > 0 || xlat.shape[0] == 0)) {
    const uint64_t a = xlat.shape[0];
    const uint64_t b = xlat.shape[1];
    lats.reserve(a);
    for (uint64_t j = 0; j < a; ++j) lats.push_back(xlat.values[j * b]);
  } else {
    return common::err(std::string("XLAT must be a vector or a plane"));
  }

  std::vector<double> lons;
  if (xlong.shape.size() == 1 && holds_its_shape(xlong)) {
    lons = std::move(xlong.values);
  } else if (xlong.shape.size() == 2 && holds_its_shape(xlong) && xlong.values.size() >= xlong.shape[1]) {
    lons.assign(xlong.values.begin(), xlong.values.begin() + static_cast<std::ptrdiff_t>(xlong.shape[1]));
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
