// The conversion run: options, Vtable, every GRIB input in order, the map-source rules, the intermediate
// file and the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/brastel/field_decoding.h"
#include "common/result.h"

namespace brastel {

// `args` are the arguments after the program name. The report or the usage goes to standard output,
// GRIB1 skip warnings to standard error; a failure is returned as the text of the program's error line.
common::Result<void, std::string> run(const std::vector<std::string>& args);
// The same run with its fields decoded as `decode` says; every output is that of run(args).
common::Result<void, std::string> run(const std::vector<std::string>& args, const DecodeSettings& decode);

}  // namespace brastel
