// What differs between the GRIB editions in a conversion, behind one interface that the run's one
// sequence uses for both, one call per step of a field: read (open, next), select (the matching row, or a
// refusal known before decoding), place (the grid a decoded field lies on, or why it cannot be written)
// and file (what the record carries besides its values). Each edition is a type with the members of
// Grib1Edition below; the sequence is written once in run.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/brastel/field_match.h"
#include "apps/brastel/field_time.h"
#include "apps/brastel/grib1_input.h"
#include "apps/brastel/grib2_input.h"
#include "apps/brastel/input_file.h"
#include "apps/brastel/map_source.h"
#include "apps/brastel/record_map.h"
#include "apps/brastel/vtable.h"
#include "common/result.h"
#include "grib/grib1.h"
#include "grib/grib2.h"
#include "grib/grib_error.h"

namespace brastel {

// Where the fields on one grid lie, or why they cannot be written. The texts are completed with the file
// and field names of each field that meets them.
struct Placement {
  enum class Kind { Placed, CoordinatesFailed, Refused };
  Kind kind = Kind::Refused;
  LatLonGrid grid;
  std::string text;  // the decoder's error, or the grid check's refusal
};

// What selecting a field made of it: the match, and for a selected field a refusal known before decoding
// (the field is then not decoded), as the run's whole message.
struct Selection {
  FieldMatch match;
  std::optional<std::string> refusal;
};

// What a field's record carries besides its values: its time, and the depths of a soil layer (top,
// bottom, in m) for the soil-moisture rule.
struct FieldFiling {
  FieldTime time;
  std::optional<std::pair<double, double>> layer_depths;
};

// The placement of the last distinct grid of one edition, under its key and earth radius: a file's fields
// are mostly on one grid.
template <typename Key>
class GridCache {
 public:
  // The placement of the grid `key` at `radius`, from place() unless it is the grid placed last.
  template <typename Place>
  const Placement& get(const Key& key, float radius, Place&& place) {
    if (!key_ || !same_key(*key_, key) || !same_radius(radius)) {
      key_ = key;
      radius_ = radius;
      placement_ = place();
    }
    return placement_;
  }

 private:
  static bool same_key(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { return a == b; }
  static bool same_key(const grib::Grib2GridDefinition& a, const grib::Grib2GridDefinition& b) {
    return a.same_grid(b, grib::Grib2GridDefinition::Floats::Bitwise);
  }
  bool same_radius(float radius) const;

  std::optional<Key> key_;
  float radius_ = 0;
  Placement placement_;
};

// GRIB edition 1: one field per message; the grid is known by its GDS bytes, the radius is the map source's.
class Grib1Edition {
 public:
  using Field = grib::Grib1MessageView;
  using Reader = std::unique_ptr<Grib1Input>;

  static Reader open(InputFile file) { return Grib1Input::open(std::move(file)); }
  // The fields of the next message (one); false after the last. Skipped messages warn on standard error.
  static common::Result<bool, grib::GribError> next(Reader& reader, std::vector<Field>& fields);
  // The messages skipped with a warning so far.
  static uint64_t skipped(const Reader& reader) { return reader->skipped(); }

  // `shown` names the input in the refusal known before decoding: a message without a grid, on a grid kind
  // the intermediate format cannot carry (a projected grid among them), or of more points than the decoder
  // unpacks, is refused before it is decoded.
  static Selection select(const std::vector<VtableRow>& rows, const Field& field, double pmin_pa,
                          const std::string& shown);
  // The grid of a decoded field (`value_count` values), at the map source's radius, or the run's message.
  common::Result<LatLonGrid, std::string> place(const Field& field, const MapSource& source, uint64_t value_count,
                                                const std::string& shown, const std::string& name);
  static FieldFiling filing(const Field& field);

 private:
  GridCache<std::vector<uint8_t>> grids_;
};

// GRIB edition 2: the fields of a message; the grid is known by its definition, the radius by its shape of
// the earth.
class Grib2Edition {
 public:
  using Field = grib::Grib2FieldView;
  using Reader = Grib2Input;

  static Reader open(InputFile file) { return Grib2Input::open(std::move(file)); }
  static common::Result<bool, grib::GribError> next(Reader& reader, std::vector<Field>& fields) {
    return reader.next(fields);
  }
  // A damaged GRIB2 message fails its file: none is ever skipped.
  static uint64_t skipped(const Reader&) { return 0; }

  // A grid kind the intermediate format cannot carry (a reduced or spectral grid, a projected grid, a
  // template the decoder does not place) or a field of more points than the decoder unpacks is refused
  // here, before decoding.
  static Selection select(const std::vector<VtableRow>& rows, const Field& field, double pmin_pa,
                          const std::string& shown);
  // The grid of a decoded field (`value_count` values), at the radius of its shape of the earth, or the
  // run's message: a shape without a known radius is refused.
  common::Result<LatLonGrid, std::string> place(const Field& field, const MapSource& source, uint64_t value_count,
                                                const std::string& shown, const std::string& name);
  static FieldFiling filing(const Field& field);

 private:
  GridCache<grib::Grib2GridDefinition> grids_;
};

}  // namespace brastel
