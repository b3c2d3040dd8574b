#include "apps/velmora/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace velmora {

std::string base64_encode(const std::vector<uint8_t>& bytes) {
  // EVP_EncodeBlock takes an int length; encode in whole 3-byte groups so pieces concatenate cleanly.
  constexpr size_t kPiece = 3u << 20;
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   bytes.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace velmora
