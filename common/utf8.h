// Strict UTF-8: validation with positioned fault texts, lossy decoding, one-character decoding and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Utf8Fault {
  size_t valid_up_to = 0;
  // Length of the invalid sequence; empty when the input ends inside a sequence that could still be valid.
  std::optional<size_t> error_len;

  std::string message() const {
    if (error_len) {
      return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
             std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
};

namespace utf8_detail {

// Result of examining one sequence at `i`: its length when valid, otherwise how many bytes form the
// maximal invalid prefix (`bad`), with `truncated` set when the input ended inside a valid prefix.
struct Step {
  size_t len = 0;
  size_t bad = 0;
  bool truncated = false;
};

inline Step step(const unsigned char* s, size_t n, size_t i) {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return {1, 0, false};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return {0, k, true};
    const unsigned char b = s[i + k];
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0, k, false};
  }
  return {need + 1, 0, false};
}

}  // namespace utf8_detail

// First fault of `bytes`, or nothing when they are valid UTF-8.
inline std::optional<Utf8Fault> utf8_check(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Fast path over ASCII runs.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    auto st = utf8_detail::step(s, n, i);
    if (st.len == 0) {
      Utf8Fault f;
      f.valid_up_to = i;
      if (!st.truncated) f.error_len = st.bad;
      return f;
    }
    i += st.len;
  }
  return std::nullopt;
}

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_check(bytes).has_value(); }

// Decodes `bytes`, replacing each maximal invalid subpart with U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    auto st = utf8_detail::step(s, n, i);
    if (st.len) {
      out.append(bytes.data() + i, st.len);
      i += st.len;
    } else {
      out += "\xEF\xBF\xBD";
      i += st.bad;
    }
  }
  return out;
}

// The longest prefix of `bytes` of at most `max_bytes` bytes that ends between characters: a character (or
// an invalid sequence, taken as a unit as utf8_lossy replaces it) that would not fit whole is left out.
inline std::string_view utf8_prefix(std::string_view bytes, size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < max_bytes) {
    const auto st = utf8_detail::step(s, n, i);
    const size_t len = st.len ? st.len : st.bad;
    if (i + len > max_bytes) break;
    i += len;
  }
  return bytes.substr(0, i);
}

// Decodes the character at byte `i` of `bytes` (i < size): its length in bytes with `*cp` set, or 0 when the
// bytes there are not a complete, shortest-form UTF-8 encoding of a scalar value.
inline size_t utf8_decode(std::string_view bytes, size_t i, uint32_t* cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto st = utf8_detail::step(s, bytes.size(), i);
  if (st.len == 0) return 0;
  // The lead byte keeps 7, 5, 4 or 3 payload bits for sequences of 1, 2, 3 or 4 bytes.
  uint32_t v = st.len == 1 ? s[i] : s[i] & (0x7Fu >> st.len);
  for (size_t k = 1; k < st.len; ++k) v = (v << 6) | (s[i + k] & 0x3Fu);
  *cp = v;
  return st.len;
}

// Appends the UTF-8 encoding of the scalar value `cp`.
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace common
