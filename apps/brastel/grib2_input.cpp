#include "apps/brastel/grib2_input.h"

#include "grib/grib2/parser.h"

namespace brastel {

common::Result<Grib2Input, grib::GribError> Grib2Input::open(const std::string& path) {
  ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  return Grib2Input(std::move(file));
}

Grib2Input Grib2Input::open(InputFile file) { return Grib2Input(std::move(file)); }

common::Result<bool, grib::GribError> Grib2Input::next(std::vector<grib::Grib2FieldView>& fields) {
  fields.clear();
  const uint64_t size = file_.size();
  if (position_ >= size) return false;
  const uint64_t p = position_;
  // The first 16 octets carry the length; fewer than 20 left fail the envelope test on their own.
  std::span<const uint8_t> head;
  if (size - p >= 20) {
    ASSIGN_OR_RETURN(head, file_.read(p, 16));
  }
  ASSIGN_OR_RETURN(const uint64_t end, grib::grib2::grib2_envelope_end(head, p, size));
  ASSIGN_OR_RETURN(const std::span<const uint8_t> message, file_.read(p, end - p));
  RETURN_IF_ERROR(grib::grib2::parse_grib2_message(message, p, fields));
  position_ = end;
  return true;
}

}  // namespace brastel
