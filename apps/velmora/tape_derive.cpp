#include "apps/velmora/tape_derive.h"

#include <fmt/format.h>

#include "apps/velmora/tape.h"
#include "common/checked.h"

namespace velmora {

namespace {

bool holds_its_shape(const TapeArray& a) {
  const auto n = common::checked_product(a.shape);
  return n && *n == a.values.size();
}

// The wind component on mass points, or the shape error.
common::Result<std::vector<double>, std::string> mass_grid_wind(const netcdf::NetcdfFile& tape, const char* name,
                                                                uint64_t rows, uint64_t cols, uint64_t levels,
                                                                bool staggered_in_cols) {
  ASSIGN_OR_RETURN(TapeArray x, read_tape_variable(tape, name));
  const auto shape_error = [name] {
    return common::err(fmt::format("{}: wind shape does not match pressure", name));
  };
  if (x.shape.size() != 3 || x.shape[0] != levels || !holds_its_shape(x)) return shape_error();
  const uint64_t r = x.shape[1];
  const uint64_t c = x.shape[2];
  const bool mass = r == rows && c == cols;
  const bool staggered = staggered_in_cols ? (r == rows && c == cols + 1) : (r == rows + 1 && c == cols);
  if (!mass && !staggered) return shape_error();
  if (mass) return std::move(x.values);
  return destagger(std::move(x.values), levels, r, c, rows, cols, staggered && staggered_in_cols, staggered && !staggered_in_cols);
}

}  // namespace

common::Result<PressureVolume, std::string> read_pressure_volume(const netcdf::NetcdfFile& tape, uint64_t cells) {
  ASSIGN_OR_RETURN(TapeArray p, read_tape_variable(tape, "P"));
  ASSIGN_OR_RETURN(TapeArray pb, read_tape_variable(tape, "PB"));
  const auto mismatch = [] {
    return common::err(std::string("P/PB must have matching volume shapes with at least two levels"));
  };
  if (p.shape.size() != 3 || p.shape != pb.shape || p.shape[0] < 2) return mismatch();
  const auto expected = common::checked_mul(cells, p.shape[0]);
  // Both parts are indexed over the whole volume, so PB must be as complete as P.
  if (!expected || p.values.size() != *expected || pb.values.size() != *expected) return mismatch();
  const uint64_t levels = p.shape[0];
  return PressureVolume{levels, add_pressure_parts(std::move(p.values), pb.values)};
}

common::Result<std::vector<double>, std::string> cloud_condensate_path(const netcdf::NetcdfFile& tape,
                                                                       const std::vector<double>& psfc,
                                                                       uint64_t levels,
                                                                       const std::vector<double>& pressure) {
  const uint64_t cells = psfc.size();
  ASSIGN_OR_RETURN(TapeArray q, read_tape_variable(tape, "QCLOUD"));
  const auto expected = common::checked_mul(levels, cells);
  if (!expected || q.values.size() != *expected) {
    return common::err(std::string("QCLOUD volume does not match pressure"));
  }
  for (const char* name : {"QICE", "QSNOW"}) {
    if (!tape.variable(name)) continue;
    ASSIGN_OR_RETURN(TapeArray extra, read_tape_variable(tape, name));
    if (extra.values.size() != q.values.size()) {
      return common::err(fmt::format("{} volume does not match pressure", name));
    }
    for (size_t i = 0; i < q.values.size(); ++i) q.values[i] = q.values[i] + extra.values[i];
  }
  if (pressure.size() < *expected) return common::err(std::string("QCLOUD volume does not match pressure"));
  return condensate_path_from(psfc, levels, pressure, q.values);
}

common::Result<std::optional<Wind250>, std::string> wind_at_250hpa(const netcdf::NetcdfFile& tape, uint64_t rows,
                                                                    uint64_t cols, uint64_t levels,
                                                                    const std::vector<double>& pressure) {
  if (!tape.variable("U") || !tape.variable("V")) return std::optional<Wind250>();
  ASSIGN_OR_RETURN(std::vector<double> u, mass_grid_wind(tape, "U", rows, cols, levels, true));
  ASSIGN_OR_RETURN(std::vector<double> v, mass_grid_wind(tape, "V", rows, cols, levels, false));
  const uint64_t cells = rows * cols;
  if (levels < 2 || pressure.size() < levels * cells) {
    return common::err(std::string("U: wind shape does not match pressure"));
  }
  Wind250 out;
  out.u = interpolate_to_250hpa(u, levels, cells, pressure);
  out.v = interpolate_to_250hpa(v, levels, cells, pressure);
  return std::optional<Wind250>(std::move(out));
}

}  // namespace velmora
