/*
 * Puts an opened input into a heap-allocated reader, with plain `new` because std::make_unique
 * cannot call the private constructor.
 */
#include "apps/brastel/grib1_input.h"

namespace brastel {

common::Result<std::unique_ptr<Grib1Input>, grib::GribError> Grib1Input::open(const std::string& path) {
  ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));
  return std::unique_ptr<Grib1Input>(new Grib1Input(std::move(file)));
}

std::unique_ptr<Grib1Input> Grib1Input::open(InputFile file) {
  return std::unique_ptr<Grib1Input>(new Grib1Input(std::move(file)));
}

}  // namespace brastel
