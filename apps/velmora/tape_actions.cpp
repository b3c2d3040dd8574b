#include "apps/velmora/tape_actions.h"

// The request and response types arrive with the protocol layer; until then this unit builds empty.
#if __has_include("apps/velmora/json_value.h") && __has_include("apps/velmora/request.h")
#include "apps/velmora/json_value.h"
#include "apps/velmora/request.h"

namespace velmora {

namespace {
constexpr const char* kNotBuilt = "tape actions are not built yet";
}

common::Result<JsonObject, std::string> run_static(const Request&) { return common::err(std::string(kNotBuilt)); }
common::Result<JsonObject, std::string> run_frame(const Request&) { return common::err(std::string(kNotBuilt)); }
common::Result<JsonObject, std::string> run_metadata(const Request&) { return common::err(std::string(kNotBuilt)); }

}  // namespace velmora
#endif
