#include "apps/brastel/text.h"

#include "common/json_text.h"
#include "common/utf8.h"

namespace brastel {
namespace {

// UTF-8 encodings of the White_Space characters above U+007F.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the White_Space character at the start (or, with `at_end`, the end) of `s`, 0 when there is none.
size_t space_length(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  const char edge = at_end ? s.back() : s.front();
  if (ascii_space(edge)) return 1;
  // Every wide space is multibyte, so an ASCII character at the edge ends the search: the common case of
  // a column that starts or ends in a digit or a letter takes no string comparison.
  if (static_cast<unsigned char>(edge) < 0x80) return 0;
  for (auto w : kWideSpaces) {
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = space_length(text, false)) text.remove_prefix(n);
  while (size_t n = space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::string display_path(std::string_view path) { return common::utf8_lossy(path); }

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The report has always written every control character as \u00xx, short escapes never: its bytes stay.
  common::append_json_escaped(out, text, common::JsonControls::kUnicode);
  return out;
}

}  // namespace brastel
