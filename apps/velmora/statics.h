// The statics actions: hash a statics payload against an expected key (`verify`), install it at a
// destination without ever leaving a partial or unverified file there (`install`), and check it against
// its provenance record beside it (`verify-statics`). All three answer with `bytes` and `key`.
#pragma once

#include <string>
#include <string_view>

#include "apps/velmora/json_value.h"
#include "apps/velmora/request.h"
#include "common/result.h"

namespace velmora {

inline constexpr std::string_view kStaticsSchema = "tovra.tesko-global-statics/v1";

// True only for the JSON string of the statics schema; a missing member (null pointer) is false.
bool is_statics_schema(const JsonValue* value);

// Where the provenance record of a payload lives: its path with the extension replaced by "json".
std::string provenance_path(std::string_view payload);

// Copies `source` to `temporary` (keeping the source's permission bits), checks the copy's key against
// `expected_key` and renames the copy onto `destination`, the way every published file is (common/publish.h):
// registered for removal by a terminating signal before it exists, and removed when any step fails.
common::Result<void, std::string> copy_and_verify(std::string_view source, std::string_view temporary,
                                                  std::string_view expected_key, std::string_view destination);

ActionResult run_verify(const Request& request);
ActionResult run_install(const Request& request);
ActionResult run_verify_statics(const Request& request);

}  // namespace velmora
