/*
 * Checks that the cloud and wind variables fit the pressure grid, going by their shapes and value
 * counts, before the walk reads them. Condensate comes first and its failure ends the check; a
 * wind failure is put into the result instead, so the cloud part stays usable. The result points
 * into the caller's lookups, which must outlive it.
 */
#include "apps/velmora/column_variables.h"

#include <fmt/format.h>

#include <utility>

#include "common/checked.h"

namespace velmora {

namespace {

common::Result<WindComponent, std::string> check_wind(const common::Result<TapeVariable, std::string>& looked_up,
                                                      const char* name, uint64_t rows, uint64_t cols,
                                                      uint64_t levels, bool staggered_in_cols) {
  if (!looked_up.ok()) return common::err(looked_up.error());
  const TapeVariable& x = *looked_up;
  const auto shape_error = [name] {
    return common::err(fmt::format("{}: wind shape does not match pressure", name));
  };
  const std::vector<uint64_t>& shape = x.shape();
  if (shape.size() != 3 || shape[0] != levels || !x.holds_its_shape()) return shape_error();
  const uint64_t r = shape[1];
  const uint64_t c = shape[2];
  const bool mass = r == rows && c == cols;
  // On a grid of 3 rows and 4 columns U may be 3 x 4 or 3 x 5, and V 3 x 4 or 4 x 4; the averaging
  // onto the mass grid needs exactly one extra column or row.
  const bool staggered = staggered_in_cols ? (r == rows && c == cols + 1) : (r == rows + 1 && c == cols);
  if (!mass && !staggered) return shape_error();
  return WindComponent{&x, r, c, !mass && staggered_in_cols, !mass && !staggered_in_cols};
}

}  // namespace

common::Result<ColumnVariables, std::string> check_column_variables(const ColumnLookups& looked_up, uint64_t rows,
                                                                    uint64_t cols, uint64_t levels) {
  const uint64_t cells = rows * cols;
  ColumnVariables out;
  const auto& qcloud = looked_up.qcloud.variable;
  if (!qcloud.ok()) return common::err(qcloud.error());
  // A product that overflows counts as a mismatch, so no wrapped number can agree with the volume
  // by chance.
  const auto expected = common::checked_mul(levels, cells);
  if (!expected || qcloud->value_count() != *expected) {
    return common::err(std::string("QCLOUD volume does not match pressure"));
  }
  out.parts.push_back(&*qcloud);
  for (const LookedUpVariable* part : {&looked_up.qice, &looked_up.qsnow}) {
    const LookedUpVariable& extra = *part;
    if (!extra.present) continue;
    if (!extra.variable.ok()) return common::err(extra.variable.error());
    if (extra.variable->value_count() != *expected) {
      return common::err(fmt::format("{} volume does not match pressure", extra.variable->name()));
    }
    out.parts.push_back(&*extra.variable);
  }
  if (!looked_up.u.present || !looked_up.v.present) return out;
  auto u = check_wind(looked_up.u.variable, "U", rows, cols, levels, true);
  if (!u.ok()) {
    out.wind_error = std::move(u).error();
    return out;
  }
  auto v = check_wind(looked_up.v.variable, "V", rows, cols, levels, false);
  if (!v.ok()) {
    out.wind_error = std::move(v).error();
    return out;
  }
  // Both go in together or not at all: the wind step is made only for exactly two components.
  out.winds.push_back(std::move(u).value());
  out.winds.push_back(std::move(v).value());
  return out;
}

}  // namespace velmora
