// The command line of brastel.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "apps/brastel/map_source.h"
#include "common/result.h"

namespace brastel {

struct Options {
  std::string vtable;
  std::string date;  // written unchanged as HDATE
  std::string out;
  std::vector<std::string> inputs;  // in command-line order
  const MapSource* map_source = nullptr;
  double pmin_pa = 100.0;
};

// "-h" or "--help" was seen; nothing else was checked.
struct HelpRequest {};

using ParsedCommandLine = std::variant<Options, HelpRequest>;

std::string usage_text();

// `args` are the arguments after the program name.
common::Result<ParsedCommandLine, std::string> parse_options(const std::vector<std::string>& args);

}  // namespace brastel
