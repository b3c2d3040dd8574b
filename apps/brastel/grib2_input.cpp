/*
 * Reads a GRIB2 input message by message, with file_ and position_ carrying the place reached from
 * one call to the next.
 */
#include "apps/brastel/grib2_input.h"

#include "grib/grib2.h"

namespace brastel {

common::Result<Grib2Input, grib::GribError> Grib2Input::open(const std::string& path) {
  ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  return Grib2Input(std::move(file));
}

Grib2Input Grib2Input::open(InputFile file) { return Grib2Input(std::move(file)); }

common::Result<bool, grib::GribError> Grib2Input::next(std::vector<grib::Grib2FieldView>& fields) {
  // Earlier views are dropped first, as the read below reuses the buffer they point into.
  fields.clear();
  return grib::next_grib2_message(file_, position_, fields);
}

}  // namespace brastel
