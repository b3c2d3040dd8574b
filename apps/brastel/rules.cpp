#include "apps/brastel/rules.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/brastel/conversion_state.h"
#include "apps/brastel/map_source.h"
#include "apps/brastel/record_map.h"
#include "common/huge_pages.h"
#include "common/worker_pool.h"

namespace brastel {

namespace rule_arithmetic {

float height_from_geopotential(float geopotential) { return geopotential / 9.81f; }

std::optional<float> rh_over_ice_to_liquid_factor(float t) {
  if (t > 273.15f) return std::nullopt;
  // Ice saturation pressure after Murphy and Koop (2005), Pa, scaled to hPa.
  const float a = -5723.265f / t + 9.550426f;
  const float b = logf(t) * 3.53068f + a;
  const float c = b + t * -0.00728332f;
  const float e_ice = expf(c) * 0.01f;
  // Saturation pressure over liquid water after Bolton (1980), hPa.
  const float tc = t + -273.15f;
  const float e_liq = expf(tc * 17.67f / (tc + 243.5f)) * 6.112f;
  float e = e_ice;
  if (t > 253.15f) {
    // Mixed-phase range: the ice share falls from 1 at -20 C to 0 at 0 C.
    const float w = (273.15f - t) / 20.0f;
    e = e_ice * w + (1.0f - w) * e_liq;
  }
  return e / e_liq;
}

float rh_from_dewpoint(float t, float td) {
  // Lv / Rv in kelvin: the Clausius-Clapeyron form that WPS's compute_rh_dewpt uses.
  const float inv_t = 1.0f / t;
  const float inv_td = 1.0f / td;
  return expf((inv_t - inv_td) * 5417.118f) * 100.0f;
}

float narrow_to_float(double v) {
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
    // Half a unit in the last place above FLT_MAX is where round-to-nearest reaches infinity; the tie goes
    // to infinity because FLT_MAX has an odd significand.
    const double overflow_edge = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float magnitude = std::fabs(v) >= overflow_edge ? INFINITY : FLT_MAX;
    return v < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(v);
}

}  // namespace rule_arithmetic

namespace {

using namespace rule_arithmetic;

// Every surface field of the rules lives at this XLVL.
constexpr float kSurfaceLevel = 200100.0f;

// Magnitudes above this are fill values of the 2017 GFS convention, whatever their exact value.
constexpr float kMaskedThreshold = 1.0e18f;
// The porosity bound of the NOAH soil: volumetric soil moisture above it is clipped.
constexpr float kSoilMoistureCeiling = 0.468f;

RuleOutcome not_applied(std::string_view rule, std::string basis) {
  RuleOutcome outcome;
  outcome.rule = std::string(rule);
  outcome.applied = false;
  outcome.basis = std::move(basis);
  outcome.points = 0;
  return outcome;
}

RuleOutcome applied(std::string_view rule, std::string basis, uint64_t points, std::string detail) {
  RuleOutcome outcome;
  outcome.rule = std::string(rule);
  outcome.applied = true;
  outcome.basis = std::move(basis);
  outcome.points = points;
  outcome.detail = std::move(detail);
  return outcome;
}

// Files a rule's product like a decoded field: an existing record of the same name and level is replaced.
void create_record(RecordMap& records, std::string_view name, float xlvl, const LatLonGrid& grid,
                   Slab values) {
  IntermediateRecord record;
  record.field = std::string(name);
  record.slab = std::move(values);
  record.grid = grid;
  record.xlvl = xlvl;
  records.insert(std::string(name), xlvl, std::move(record));
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

RuleOutcome hgt_from_geopt(RecordMap& records) {
  constexpr std::string_view kRule = "hgt_from_geopt";
  // Collect first: the HGT records created below must not change which GEOPT levels count as lacking one.
  std::vector<std::pair<float, const IntermediateRecord*>> sources;
  for (const auto& [key, record] : records) {
    if (key.field == "GEOPT" && records.find("HGT", key.xlvl) == nullptr) sources.emplace_back(key.xlvl, &record);
  }
  if (sources.empty()) return not_applied(kRule, "no GEOPT level lacks an HGT");
  uint64_t points = 0;
  for (const auto& [xlvl, geopt] : sources) {
    Slab values(geopt->slab.size());
    for (size_t i = 0; i < values.size(); ++i) values[i] = height_from_geopotential(geopt->slab[i]);
    points += values.size();
    create_record(records, "HGT", xlvl, geopt->grid, std::move(values));
  }
  return applied(kRule, "GEOPT present without HGT (not source-gated)", points,
                 fmt::format("HGT = GEOPT / 9.81 on {} levels", sources.size()));
}

// The over-ice factor of a temperature, computed once per distinct value: a packed temperature field holds
// a few thousand distinct values over a million points, and the factor's logarithm and two exponentials
// cost several times a lookup. The same function of the same bits, so the products are those of computing
// it at every point.
// The table has no more slots than the field has points (up to 2^17, 2 MiB: one huge page), and is made only
// for a level that has both fields: a small field does not clear memory it cannot fill.
class IceFactorMemo {
 public:
  explicit IceFactorMemo(uint64_t points) : slots_(size_t{1} << slot_bits(points)) {}

  std::optional<float> of(float t) {
    const uint32_t bits = std::bit_cast<uint32_t>(t);
    // Neighbouring temperatures in neighbouring slots: a smooth field then walks the table in small steps.
    // 128 units in the last place per slot keeps values a hundredth of a kelvin apart in slots of their own,
    // and the full table spans 128 K to 512 K once.
    Slot& slot = slots_[(bits >> 7) & (slots_.size() - 1)];
    if (!slot.filled || slot.bits != bits) slot = Slot{bits, rh_over_ice_to_liquid_factor(t), true};
    return slot.factor;
  }

 private:
  static constexpr unsigned kMaxSlotBits = 17;
  static unsigned slot_bits(uint64_t points) {
    return points <= 2 ? 1u : std::min<unsigned>(kMaxSlotBits, static_cast<unsigned>(std::bit_width(points - 1)));
  }
  struct Slot {
    uint32_t bits = 0;
    std::optional<float> factor;
    bool filled = false;
  };
  static_assert(sizeof(Slot) == 16);
  std::vector<Slot, common::HugePageAllocator<Slot>> slots_;
};

// The RH levels that have a TT of the same grid. The points are independent, so with a pool they are
// corrected side by side, in runs of a level; each thread at work keeps a memo of its own from one run to
// the next, as a single thread keeps its one, and every product is the one a single thread makes.
RuleOutcome rh_over_ice_to_liquid(RecordMap& records, const MapSource& source, common::WorkerPool* pool) {
  constexpr std::string_view kRule = "rh_over_ice_to_liquid";
  if (!source.rh_over_ice) return not_applied(kRule, fmt::format("{} does not report RH over ice", source.header_text));
  struct Level {
    Slab* rh;
    const Slab* tt;
  };
  struct Run {
    size_t level;
    size_t begin, end;
    uint64_t points = 0;  // points corrected
  };
  std::vector<Level> pairs;
  for (auto& [key, rh] : records) {
    if (key.field != "RH") continue;
    const IntermediateRecord* tt = records.find("TT", key.xlvl);
    if (tt == nullptr || tt->slab.size() != rh.slab.size()) continue;
    pairs.push_back({&rh.slab, &tt->slab});
  }
  const bool spread = pool != nullptr && pool->size() > 1;
  // A quarter of a 0.25 degree level: enough runs to share a few levels among the workers.
  constexpr size_t kRunPoints = size_t{1} << 18;
  std::vector<Run> runs;
  for (size_t l = 0; l < pairs.size(); ++l) {
    const size_t n = pairs[l].rh->size();
    const size_t step = spread ? kRunPoints : std::max<size_t>(n, 1);
    for (size_t at = 0; at < n; at += step) runs.push_back({l, at, std::min(n, at + step)});
  }
  std::mutex memos_mutex;
  std::vector<std::unique_ptr<IceFactorMemo>> memos;
  const auto correct = [&](size_t i) -> common::Result<void, common::WorkItemFault> {
    Run& run = runs[i];
    Slab& rh = *pairs[run.level].rh;
    const Slab& tt = *pairs[run.level].tt;
    std::unique_ptr<IceFactorMemo> memo;
    {
      std::lock_guard lock(memos_mutex);
      if (!memos.empty()) {
        memo = std::move(memos.back());
        memos.pop_back();
      }
    }
    if (!memo) memo = std::make_unique<IceFactorMemo>(rh.size());
    // Counted here and stored once: the runs of neighbouring workers share cache lines.
    uint64_t corrected = 0;
    for (size_t j = run.begin; j < run.end; ++j) {
      const std::optional<float> factor = memo->of(tt[j]);
      if (!factor) continue;
      rh[j] = *factor * rh[j];
      ++corrected;
    }
    run.points = corrected;
    std::lock_guard lock(memos_mutex);
    memos.push_back(std::move(memo));
    return {};
  };
  if (spread && runs.size() > 1) {
    // The body cannot fail; what it throws (an allocation) ends the program as it does on one thread.
    auto done = pool->parallel_for(runs.size(), correct);
    if (!done.ok()) throw std::runtime_error(done.error().text);
  } else {
    for (size_t i = 0; i < runs.size(); ++i) (void)correct(i);
  }
  uint64_t points = 0;
  uint64_t levels = 0;
  for (size_t i = 0; i < runs.size();) {
    uint64_t level_points = 0;
    const size_t level = runs[i].level;
    for (; i < runs.size() && runs[i].level == level; ++i) level_points += runs[i].points;
    points += level_points;
    if (level_points > 0) ++levels;
  }
  return applied(kRule, fmt::format("{} reports pressure-level RH over ice", source.header_text), points,
                 fmt::format("Murphy-Koop over ice / Bolton over liquid, blended -20..0 C, on {} levels", levels));
}

RuleOutcome surface_rh_from_dewpoint(RecordMap& records) {
  constexpr std::string_view kRule = "surface_rh_from_dewpoint";
  if (records.find("RH", kSurfaceLevel) != nullptr) return not_applied(kRule, "the file carries surface RH");
  const IntermediateRecord* tt = records.find("TT", kSurfaceLevel);
  const IntermediateRecord* dewpt = records.find("DEWPT", kSurfaceLevel);
  if (tt == nullptr || dewpt == nullptr) {
    return not_applied(kRule, "no surface RH, and no TT/DEWPT pair to build one from");
  }
  if (tt->slab.size() != dewpt->slab.size()) return not_applied(kRule, "surface TT and DEWPT are on different grids");
  Slab values(dewpt->slab.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = rh_from_dewpoint(tt->slab[i], dewpt->slab[i]);
  const uint64_t points = values.size();
  create_record(records, "RH", kSurfaceLevel, dewpt->grid, std::move(values));
  return applied(kRule, "no surface RH in the file; surface TT and DEWPT present", points,
                 "RH = exp(Lv/Rv * (1/T - 1/Td)) * 100, unclamped, as compute_rh_dewpt writes it");
}

RuleOutcome masked_surface_fields(RecordMap& records, const MapSource& source) {
  constexpr std::string_view kRule = "masked_surface_fields";
  static constexpr std::string_view kSoilFields[] = {
      "ST000010", "ST010040", "ST040100", "ST100200", "ST010200",
      "SM000010", "SM010040", "SM040100", "SM100200", "SM010200",
  };
  static constexpr std::string_view kSnowFields[] = {"SNOW", "SNOWH"};
  if (!source.masked_surface_fields) {
    return not_applied(kRule,
                       fmt::format("{} does not write the 2017 GFS masked-field convention", source.header_text));
  }
  if (records.find("ST000010", kSurfaceLevel) == nullptr) {
    return not_applied(kRule, fmt::format("{} selects the repair, but the file has no ST000010", source.header_text));
  }
  uint64_t soil_points = 0;
  uint64_t clipped_points = 0;
  uint64_t snow_points = 0;
  for (std::string_view name : kSoilFields) {
    IntermediateRecord* record = records.find(name, kSurfaceLevel);
    if (record == nullptr) continue;
    const bool moisture = name.starts_with("SM");
    for (float& v : record->slab) {
      // Comparisons with NaN are false, so NaN points fall through both branches untouched.
      if (std::fabs(v) > kMaskedThreshold) {
        v = kMaskedValue;
        ++soil_points;
      } else if (moisture && v > kSoilMoistureCeiling) {
        v = kSoilMoistureCeiling;
        ++clipped_points;
      }
    }
  }
  for (std::string_view name : kSnowFields) {
    IntermediateRecord* record = records.find(name, kSurfaceLevel);
    if (record == nullptr) continue;
    for (float& v : record->slab) {
      if (std::fabs(v) > kMaskedThreshold) {
        v = 0.0f;
        ++snow_points;
      }
    }
  }
  return applied(kRule, fmt::format("{} writes the 2017 GFS masked-field convention", source.header_text),
                 soil_points + clipped_points + snow_points,
                 fmt::format("{} soil points to the WPS fill, {} soil-moisture points clipped to 0.468, {} snow "
                             "points to zero",
                             soil_points, clipped_points, snow_points));
}

RuleOutcome soilhgt_from_soilgeo(RecordMap& records) {
  constexpr std::string_view kRule = "soilhgt_from_soilgeo";
  const IntermediateRecord* soilgeo = records.find("SOILGEO", kSurfaceLevel);
  if (records.find("SOILHGT", kSurfaceLevel) != nullptr || soilgeo == nullptr) {
    return not_applied(kRule, "SOILHGT already present, or no SOILGEO");
  }
  Slab values(soilgeo->slab.size());
  for (size_t i = 0; i < values.size(); ++i) values[i] = height_from_geopotential(soilgeo->slab[i]);
  const uint64_t points = values.size();
  create_record(records, "SOILHGT", kSurfaceLevel, soilgeo->grid, std::move(values));
  return applied(kRule, "SOILGEO present without SOILHGT (not source-gated)", points, "SOILHGT = SOILGEO / 9.81");
}

RuleOutcome soilm_from_soil_water_mass(RecordMap& records,
                                       const std::map<std::string, std::pair<double, double>>& layer_depths) {
  constexpr std::string_view kRule = "soilm_from_soil_water_mass";
  constexpr std::string_view kPrefix = "SOILW";
  struct Layer {
    std::string name;
    Slab slab;
    LatLonGrid grid;
    double thickness;
  };
  std::vector<Layer> layers;
  for (const auto& [key, record] : records) {
    if (!(key.xlvl == kSurfaceLevel) || !key.field.starts_with(kPrefix)) continue;
    const auto depths = layer_depths.find(key.field);
    if (depths == layer_depths.end()) continue;
    layers.push_back(Layer{key.field, record.slab, record.grid, depths->second.second - depths->second.first});
  }
  if (layers.empty()) return not_applied(kRule, "no SOILW layer with type-106 depth bounds was selected");
  uint64_t points = 0;
  std::vector<std::string> texts;
  for (Layer& layer : layers) {
    const std::string name = "SOILM" + layer.name.substr(kPrefix.size());
    if (records.find(name, kSurfaceLevel) != nullptr) continue;
    // kg m-2 of water in the layer over 1000 kg m-3 and the layer's metres: a volumetric fraction.
    const float divisor = narrow_to_float(layer.thickness * 1000.0);
    for (float& v : layer.slab) {
      if (v != kMaskedValue) v = v / divisor;
      if (v != kMaskedValue) ++points;
    }
    create_record(records, name, kSurfaceLevel, layer.grid, std::move(layer.slab));
    texts.push_back(fmt::format("{} = {} / (1000 * {:.4f} m)", name, layer.name, layer.thickness));
  }
  return applied(kRule, "SOILW mass-per-layer fields with depth bounds (not source-gated)", points,
                 joined(texts, "; "));
}

RuleOutcome snow_from_snow_ec(RecordMap& records) {
  constexpr std::string_view kRule = "snow_from_snow_ec";
  const IntermediateRecord* snow_ec = records.find("SNOW_EC", kSurfaceLevel);
  if (snow_ec == nullptr) return not_applied(kRule, "no SNOW_EC in the file");
  const bool overwriting = records.find("SNOW", kSurfaceLevel) != nullptr;
  Slab values(snow_ec->slab.size());
  // Metres of water equivalent to kg m-2.
  for (size_t i = 0; i < values.size(); ++i) values[i] = snow_ec->slab[i] * 1000.0f;
  const uint64_t points = values.size();
  create_record(records, "SNOW", kSurfaceLevel, snow_ec->grid, std::move(values));
  return applied(kRule, "SNOW_EC present (not source-gated)", points,
                 fmt::format("SNOW = SNOW_EC * 1000 (metres of water equivalent to kg m-2){}",
                             overwriting ? ", overwriting the decoded SNOW" : ""));
}

RuleOutcome landsea_fraction_to_flag(RecordMap& records, const MapSource& source) {
  constexpr std::string_view kRule = "landsea_fraction_to_flag";
  if (!source.landsea_fraction) {
    return not_applied(kRule, fmt::format("{} already publishes LANDSEA as a flag", source.header_text));
  }
  IntermediateRecord* landsea = records.find("LANDSEA", kSurfaceLevel);
  if (landsea == nullptr) {
    return not_applied(kRule, fmt::format("{} selects the conversion, but the file has no LANDSEA", source.header_text));
  }
  uint64_t points = 0;
  for (float& v : landsea->slab) {
    const float flag = v > 0.5f ? 1.0f : 0.0f;
    // A NaN fraction is unequal to its flag and therefore counts.
    if (flag != v) ++points;
    v = flag;
  }
  return applied(kRule, fmt::format("{} publishes LANDSEA as a fraction", source.header_text), points,
                 "LANDSEA > 0.5 becomes 1, everything else 0");
}

RuleOutcome snow_water_equivalent_doubling(RecordMap& records, const MapSource& source) {
  constexpr std::string_view kRule = "snow_water_equivalent_doubling";
  if (!source.swe_doubling) {
    return not_applied(kRule, fmt::format("{} publishes snow water equivalent unhalved", source.header_text));
  }
  IntermediateRecord* snow = records.find("SNOW", kSurfaceLevel);
  if (snow == nullptr) {
    return not_applied(kRule, fmt::format("{} selects the doubling, but the file has no SNOW", source.header_text));
  }
  uint64_t points = 0;
  for (float& v : snow->slab) {
    if (v != 0.0f) ++points;
    v = v + v;
  }
  return applied(kRule, fmt::format("{} reports weasd at half the NAM value", source.header_text), points,
                 "SNOW = SNOW * 2, as rrpr.F does for NCEP GFS and GEFS");
}

RuleOutcome snowh_from_snow(RecordMap& records, const MapSource& source) {
  constexpr std::string_view kRule = "snowh_from_snow";
  if (records.find("SNOWH", kSurfaceLevel) != nullptr) return not_applied(kRule, "the file already carries SNOWH");
  const IntermediateRecord* snow = records.find("SNOW", kSurfaceLevel);
  if (snow == nullptr) return not_applied(kRule, "no SNOW to derive a depth from");
  const IntermediateRecord* density = source.snow_density ? records.find("SNOW_DEN", kSurfaceLevel) : nullptr;
  Slab values(snow->slab.size());
  std::string detail;
  if (!source.snow_density) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = snow->slab[i] * 0.005f;
    detail = "SNOWH = SNOW * 0.005 (200:1, as NCEP and NOAH assume)";
  } else if (density != nullptr && density->slab.size() == snow->slab.size()) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = snow->slab[i] / density->slab[i];
    detail = "SNOWH = SNOW / SNOW_DEN (the reported density)";
  } else {
    for (size_t i = 0; i < values.size(); ++i) values[i] = snow->slab[i] * 0.004f;
    detail = "SNOWH = SNOW * 0.004 (250:1; no SNOW_DEN in the file)";
  }
  const uint64_t points = values.size();
  create_record(records, "SNOWH", kSurfaceLevel, snow->grid, std::move(values));
  return applied(kRule, fmt::format("SNOW present without SNOWH; {} density rule", source.header_text), points,
                 std::move(detail));
}

RuleOutcome nearest_neighbour_pressure_twins(RecordMap& records, const MapSource& source) {
  constexpr std::string_view kRule = "nearest_neighbour_pressure_twins";
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"PMAXW", "PMAXWNN"},
      {"PTROP", "PTROPNN"},
  };
  if (!source.pressure_twins) {
    return not_applied(kRule, fmt::format("rrpr.F duplicates these only for NCEP GFS, not {}", source.header_text));
  }
  uint64_t points = 0;
  std::vector<std::string> texts;
  for (const auto& [from, twin] : kPairs) {
    const IntermediateRecord* source_record = records.find(from, kSurfaceLevel);
    if (source_record == nullptr) continue;
    points += source_record->slab.size();
    create_record(records, twin, kSurfaceLevel, source_record->grid, source_record->slab);
    texts.push_back(fmt::format("{} from {}", twin, from));
  }
  if (texts.empty()) {
    return not_applied(kRule,
                       fmt::format("{} selects the twins, but the file has neither PMAXW nor PTROP", source.header_text));
  }
  return applied(kRule, fmt::format("{} carries max-wind and tropopause pressures", source.header_text), points,
                 joined(texts, ", "));
}

}  // namespace

void apply_map_source_rules(ConversionState& state, const MapSource& source, std::vector<RuleOutcome>& outcomes) {
  apply_map_source_rules(state, source, outcomes, nullptr);
}

void apply_map_source_rules(ConversionState& state, const MapSource& source, std::vector<RuleOutcome>& outcomes,
                            common::WorkerPool* pool) {
  RecordMap& records = state.records;
  // The order is part of the behaviour: masked snow is zeroed before SNOW is rebuilt from SNOW_EC, doubled and
  // turned into a depth, and the surface RH built from the dew point is never taken for an over-ice value.
  outcomes.push_back(hgt_from_geopt(records));
  outcomes.push_back(rh_over_ice_to_liquid(records, source, pool));
  outcomes.push_back(surface_rh_from_dewpoint(records));
  outcomes.push_back(masked_surface_fields(records, source));
  outcomes.push_back(soilhgt_from_soilgeo(records));
  outcomes.push_back(soilm_from_soil_water_mass(records, state.layer_depths));
  outcomes.push_back(snow_from_snow_ec(records));
  outcomes.push_back(landsea_fraction_to_flag(records, source));
  outcomes.push_back(snow_water_equivalent_doubling(records, source));
  outcomes.push_back(snowh_from_snow(records, source));
  outcomes.push_back(nearest_neighbour_pressure_twins(records, source));
}

}  // namespace brastel
