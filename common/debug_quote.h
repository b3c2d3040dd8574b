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
// the invisible format characters and the bidirectional controls (which can reorder what a reader sees),
// and the combining marks and variation selectors, which would attach to or hide inside the quotes.
inline bool printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
      {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0000, 0xE007F}, {0xE0100, 0xE01EF},
  };
  for (const auto& r : kHidden) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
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

// `text` kept on one line for an error line: the control characters (C0, DEL and C1) and the line and
// paragraph separators are written as debug_quoted writes them (\n \r \t \0, others \u{hex}); every
// other character and every byte that is not UTF-8 stays as it is, backslashes included, so a text
// without such characters comes out unchanged.
inline std::string single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = utf8_decode(text, i, &cp);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const bool breaks = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
    if (!breaks) {
      out.append(text.data() + i, len);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else {
      out += fmt::format("\\u{{{:x}}}", cp);
    }
    i += len;
  }
  return out;
}

}  // namespace common
