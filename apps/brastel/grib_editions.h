// What differs between the GRIB editions in a conversion, behind one interface that the run's one
// sequence (read, select, decode, place, file) uses for both: the reader of an input, the selection, the
// refusal known before decoding, the earth radius, the grid placement and the field's time. Each edition is
// a type with the members of Grib1Edition below; the sequence is written once in run.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/brastel/conversion_state.h"
#include "apps/brastel/field_time.h"
#include "apps/brastel/grib1_input.h"
#include "apps/brastel/grib2_input.h"
#include "apps/brastel/input_file.h"
#include "apps/brastel/map_source.h"
#include "apps/brastel/record_map.h"
#include "apps/brastel/vtable.h"
#include "common/result.h"
#include "grib/grib1/parser.h"
#include "grib/grib2/field.h"
#include "grib/grib_error.h"

namespace brastel {

// Where the fields on one grid lie, or why they cannot be written. The texts are completed with the file
// and field names of each field that meets them (placement_failure).
struct Placement {
  enum class Kind { Placed, CoordinatesFailed, Unsupported, Refused };
  Kind kind = Kind::Refused;
  LatLonGrid grid;
  std::string text;  // the decoder's error, the grid's debug form, or the grid check's refusal
};

// The run's message for a grid that is not placed: "{file}: coordinates for {field} failed: {}",
// "unsupported GRIB1 grid type for the intermediate format: {}" or "{file}: field {field}: {}".
std::string placement_failure(const Placement& placement, const std::string& shown, const std::string& name);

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
  static Grib1Input& buffers(Reader& reader) { return *reader; }

  static FieldMatch match(const std::vector<VtableRow>& rows, const Field& field, double pmin_pa);
  // A refusal known before decoding (no grid, or a grid kind the intermediate format cannot carry), so the
  // field is not decoded: the whole message text.
  static std::optional<std::string> refusal(const Field& field, const std::string& shown, const std::string& name);
  static common::Result<float, std::string> earth_radius_km(const Field& field, const MapSource& source);
  // `value_count`: the values the field decoded to.
  const Placement& place(const Field& field, float earth_radius_km, uint64_t value_count);
  static FieldTime time(const Field& field);
  static void note(ConversionState&, const std::string&, const Field&) {}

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
  static Grib2Input& buffers(Reader& reader) { return reader; }

  static FieldMatch match(const std::vector<VtableRow>& rows, const Field& field, double pmin_pa);
  // A grid kind the intermediate format cannot carry (a reduced or spectral grid, a template the decoder
  // does not place), known before decoding.
  static std::optional<std::string> refusal(const Field& field, const std::string& shown, const std::string& name);
  // From the grid's shape-of-earth code (code table 3.2), or the refusal text.
  static common::Result<float, std::string> earth_radius_km(const Field& field, const MapSource& source);
  // `value_count`: the values the field decoded to.
  const Placement& place(const Field& field, float earth_radius_km, uint64_t value_count);
  static FieldTime time(const Field& field);
  // A soil layer's depths, for the soil-moisture rule.
  static void note(ConversionState& state, const std::string& name, const Field& field);

 private:
  GridCache<grib::Grib2GridDefinition> grids_;
};

}  // namespace brastel
