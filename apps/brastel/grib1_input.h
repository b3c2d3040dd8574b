// A GRIB1 input read one message at a time: positioned reads into the reading buffer of a MessageBytes,
// so that a file is never held whole and a message's bitmap and packed values are viewed where they were
// read. The scan, its warnings and its texts are those of a whole-file scan.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "apps/brastel/input_file.h"
#include "common/result.h"
#include "grib/grib1.h"
#include "grib/grib_error.h"

namespace brastel {

class Grib1Input {
 public:
  // Opens the file and takes its length. A file that is not a regular file (a pipe) is read whole first.
  static common::Result<std::unique_ptr<Grib1Input>, grib::GribError> open(const std::string& path);
  // The same over an input already opened (or read whole).
  static std::unique_ptr<Grib1Input> open(InputFile file);

  // The next valid message, which views this reader's buffer until the next call; false after the last.
  // Messages that fail a check are reported to `warn` and skipped; a file without any valid message fails
  // once it has been scanned. A file that has shrunk since it was opened fails with an I/O error.
  common::Result<bool, grib::GribError> next(grib::Grib1MessageView& message, const grib::Grib1WarningSink& warn) {
    return scanner_.next(message, [&](std::string_view line) {
      ++skipped_;
      if (warn) warn(line);
    });
  }
  // The messages skipped so far, one per warning.
  uint64_t skipped() const { return skipped_; }

  // The file it reads.
  InputFile& file() { return file_; }

  // The scanner reads the file the reader holds, so the reader stays where it was made.
  Grib1Input(const Grib1Input&) = delete;
  Grib1Input& operator=(const Grib1Input&) = delete;

 private:
  explicit Grib1Input(InputFile file) : file_(std::move(file)), scanner_(file_) {}

  InputFile file_;
  grib::Grib1Scanner scanner_;
  uint64_t skipped_ = 0;
};

}  // namespace brastel
