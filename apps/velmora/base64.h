// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

std::string base64_encode(const std::vector<uint8_t>& bytes);

}  // namespace velmora
