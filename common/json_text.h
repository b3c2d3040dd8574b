// JSON string escaping, the one core behind every JSON text the programs write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// How the control characters U+0000..U+001F are written. Both forms are valid JSON; which one a document
// uses is part of its bytes, so each writer names its own.
enum class JsonControls {
  kShortForms,  // \b \t \n \f \r where JSON has a two-character escape, \u00xx for the others
  kUnicode,     // \u00xx for every control character
};

// Appends "\u" and the UTF-16 code unit as four lowercase hexadecimal digits.
inline void append_json_unit_escape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(esc, sizeof esc);
}

// Appends the body of a JSON string literal (without the quotation marks): quotation mark and backslash
// escaped by a backslash, control characters in the chosen form; every other byte, U+007F and non-ASCII
// included, as it is.
inline void append_json_escaped(std::string& out, std::string_view text, JsonControls controls) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      default:
        if (controls == JsonControls::kShortForms) {
          switch (c) {
            case 0x08: esc = "\\b"; break;
            case 0x09: esc = "\\t"; break;
            case 0x0A: esc = "\\n"; break;
            case 0x0C: esc = "\\f"; break;
            case 0x0D: esc = "\\r"; break;
            default: break;
          }
        }
    }
    if (esc) {
      out += esc;
    } else {
      append_json_unit_escape(out, c);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace common
