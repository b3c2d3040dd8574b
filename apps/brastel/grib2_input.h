// A GRIB2 input read one envelope at a time: positioned reads into the reading buffer of a MessageBytes,
// so that a file is never held whole and a field's bytes are viewed where they were read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/brastel/input_file.h"
#include "common/result.h"
#include "grib/grib2.h"
#include "grib/grib_error.h"

namespace brastel {

class Grib2Input {
 public:
  // Opens the file and takes its length. A file that is not a regular file (a pipe) is read whole first.
  static common::Result<Grib2Input, grib::GribError> open(const std::string& path);
  // The same over an input already opened (or read whole).
  static Grib2Input open(InputFile file);

  // The fields of the next message, which view this reader's buffer until the next call; false after the
  // last message. The envelope and section texts are those of a whole-file parse, offsets counted from the
  // start of the file. A file that has shrunk since it was opened fails with an I/O error.
  common::Result<bool, grib::GribError> next(std::vector<grib::Grib2FieldView>& fields);

  // The file it reads.
  InputFile& file() { return file_; }

 private:
  explicit Grib2Input(InputFile file) : file_(std::move(file)) {}

  InputFile file_;
  uint64_t position_ = 0;
};

}  // namespace brastel
