// The three actions that read a WRF tape: `static` publishes terrain and land mask, `frame` publishes one
// forecast lead and carries the precipitation accumulation forward, `metadata` reports the valid time.
#pragma once

#include <string>

#include "common/result.h"

namespace velmora {

struct Request;
class JsonObject;

common::Result<JsonObject, std::string> run_static(const Request& request);
common::Result<JsonObject, std::string> run_frame(const Request& request);
common::Result<JsonObject, std::string> run_metadata(const Request& request);

}  // namespace velmora
