// The request record of one velmora run and the result type of its action handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/velmora/json_value.h"
#include "common/result.h"

namespace velmora {

// Fields in declared order, which is also the element order of the array form of a request. Paths are
// kept as the exact text of their JSON strings; turn them into system paths with `os_path` (paths.h).
struct Request {
  std::string action;
  std::string tape;
  std::string out;
  std::string id;
  std::string init;
  std::optional<std::string> previous;
  std::string path;
  std::optional<std::string> key;
  std::optional<std::string> dest;
  std::optional<uint64_t> truncation;
};

// What every action handler returns: the response object, or the error text for the error line.
using ActionResult = common::Result<JsonObject, std::string>;

// Parses standard input's text (already checked to be UTF-8) as one request, object or array form.
// The error is the JSON layer's message with its " at line {} column {}" suffix.
common::Result<Request, std::string> parse_request(std::string_view text);

}  // namespace velmora
