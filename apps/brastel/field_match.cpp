/*
 * Finds the first row, in table order, whose codes and level fit a field, and derives the XLVL
 * from the kind of level. The GRIB1 match picks the row and then the level; the GRIB2 match does
 * both in one loop. The result points into `rows`, which must outlive it unchanged.
 */
#include "apps/brastel/field_match.h"

#include <cmath>
#include <limits>

namespace brastel {
namespace {

bool near_standard_height(double v) {
  return std::fabs(v - 2.0) < 0.5 || std::fabs(v - 10.0) < 0.5 || std::fabs(v - 1000.0) < 0.5;
}

// Nearest integer, halves away from zero, saturated at the int64 limits; NaN gives 0.
int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bound is 2^63, since the int64 maximum has no exact double; casting a value outside the
  // range would be undefined.
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

FieldMatch match_grib1_level(const std::vector<VtableRow>& rows, const Grib1Level& m, double pmin_pa) {
  const VtableRow* chosen = nullptr;
  for (const auto& row : rows) {
    if (!row.grib1_param || !row.grib1_level_type) continue;
    if (*row.grib1_param != m.parameter || *row.grib1_level_type != m.level_type) continue;
    bool passes = true;
    if (m.level_type == 105) {
      const double level = m.level;
      passes = row.level1 ? std::fabs(level - static_cast<double>(*row.level1)) < 0.5 : near_standard_height(level);
    } else if (m.level_type == 112) {
      // A row lacking either bound takes any layer; with both, the two octets must equal them
      // exactly.
      passes = !(row.level1 && row.level2) || (*row.level1 == m.octet11 && *row.level2 == m.octet12);
    }
    if (passes) {
      chosen = &row;
      break;
    }
  }
  if (!chosen) return FieldMatch::not_selected();
  switch (m.level_type) {
    case 100: {
      // Level 850 gives 85000. With pmin_pa at 100, level 1 gives 100 and is kept, as only values
      // below the limit are dropped.
      const float xlvl = static_cast<float>(static_cast<double>(m.level) * 100.0);
      if (pmin_pa > static_cast<double>(xlvl)) return FieldMatch::dropped_above_pmin();
      return FieldMatch::selected(*chosen, xlvl);
    }
    case 102:
      return FieldMatch::selected(*chosen, kSeaLevelXlvl);
    case 1:
    case 105:
    case 112:
      return FieldMatch::selected(*chosen, kSurfaceXlvl);
    default:
      return FieldMatch::not_selected();
  }
}

FieldMatch match_grib2_level(const std::vector<VtableRow>& rows, const Grib2Level& m, double pmin_pa) {
  const double x1 = m.first_surface_value;
  const double x2 = m.second_surface_value;
  // Type 106 bounds are compared in hundredths: a depth of 0.07 gives 7.000000000000001, which
  // rounds to 7 and equals a row's 7.
  const int64_t p = round_saturating(x1 * 100.0);
  const int64_t q = round_saturating(x2 * 100.0);
  const int64_t r = round_saturating(x1);
  const int64_t s = round_saturating(x2);
  for (const auto& row : rows) {
    if (!row.grib2_discipline || !row.grib2_category || !row.grib2_parameter || !row.grib2_level_type) continue;
    if (*row.grib2_discipline != m.discipline || *row.grib2_category != m.category ||
        *row.grib2_parameter != m.parameter || *row.grib2_level_type != m.first_surface_type) {
      continue;
    }
    switch (m.first_surface_type) {
      case 100: {
        const float xlvl = static_cast<float>(x1);
        // This ends the search, so no later row is tried for a dropped level.
        if (pmin_pa > static_cast<double>(xlvl)) return FieldMatch::dropped_above_pmin();
        return FieldMatch::selected(row, xlvl);
      }
      case 101:
        return FieldMatch::selected(row, kSeaLevelXlvl);
      case 103: {
        const bool passes = row.level1 ? std::fabs(x1 - static_cast<double>(*row.level1)) < 0.5
                                       : near_standard_height(x1);
        if (passes) return FieldMatch::selected(row, kSurfaceXlvl);
        // Goes on to the next row, so a later row with the same codes can still match on another
        // level.
        continue;
      }
      case 106:
        if (!row.level1 || !row.level2 || (p == *row.level1 && q == *row.level2)) {
          return FieldMatch::selected(row, kSurfaceXlvl);
        }
        continue;
      case 151:
        // Unlike type 106, both bounds must be present here, and the values are compared rounded
        // but unscaled.
        if (row.level1 && row.level2 && r == *row.level1 && s == *row.level2) {
          return FieldMatch::selected(row, kSurfaceXlvl);
        }
        continue;
      case 1:
      case 6:
      case 7:
        return FieldMatch::selected(row, kSurfaceXlvl);
      default:
        // Any later row reaching the switch has this same surface type, so searching on could not
        // select one.
        return FieldMatch::not_selected();
    }
  }
  return FieldMatch::not_selected();
}

}  // namespace brastel
