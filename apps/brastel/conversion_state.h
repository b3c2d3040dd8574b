// Everything one conversion accumulates while its GRIB inputs are decoded; handed to the map-source rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/brastel/field_time.h"
#include "apps/brastel/map_source.h"
#include "apps/brastel/record_map.h"

namespace brastel {

struct ConversionState {
  double pmin_pa = 100.0;
  uint64_t grib_messages_read = 0;
  // GRIB1 messages the decoder skipped with a warning; they are not counted as read.
  uint64_t grib_messages_skipped = 0;
  uint64_t grib_messages_matched = 0;
  uint64_t isobaric_levels_dropped_above_pmin = 0;
  uint64_t bitmap_masked_points = 0;
  RecordMap records;
  // Metgrid name -> (top depth, bottom depth) in metres, from the last GRIB2 soil-layer field of that name.
  std::map<std::string, std::pair<double, double>> layer_depths;
  // The time of every field filed from the GRIB inputs, under its record's key (looked up with the record
  // map's key equality), so that a later field of another time is refused instead of filed over it.
  std::vector<std::pair<RecordKey, FieldTime>> filed_times;
};

}  // namespace brastel
