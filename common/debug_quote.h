// The debug form of a text inside messages: double-quoted with backslash escapes, always valid UTF-8 on one
// visible line whatever bytes the text holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.h"

namespace common {

namespace debug_quote_detail {

// Characters that would break the one-line, visible form: controls, the line and paragraph separators,
// the invisible format characters and the bidirectional controls (which can reorder what a reader sees).
inline bool printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  return true;
}

}  // namespace debug_quote_detail

// The text between double quotation marks; `"` and `\` are escaped with a backslash, line feed, carriage
// return, tab and NUL become \n \r \t \0, other non-printable characters \u{hex}. Apostrophes and printable
// characters, non-ASCII ones included, stay as they are. Bytes that are not UTF-8 are shown as \x{hex}.
inline std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_decode(text, i, &cp);
    if (len == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (debug_quote_detail::printable(cp)) {
          out.append(text.data() + i, len);
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace common
