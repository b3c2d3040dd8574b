// Small text helpers of the converter: the White_Space trim of Vtable columns and option values, the
// display form of paths, and the JSON string escape of the report.
#pragma once

#include <string>
#include <string_view>

namespace brastel {

// Removes leading and trailing characters with the Unicode White_Space property. Works on any bytes: only
// complete UTF-8 encodings of those characters are removed.
std::string_view trim_white_space(std::string_view text);

// A path as text for messages and the report: its bytes as UTF-8, each invalid sequence shown as U+FFFD.
std::string display_path(std::string_view path);

// A JSON string body: quotation mark and backslash escaped by a backslash, every character below U+0020 as
// \u00xx. Everything else, non-ASCII included, passes unchanged.
std::string json_escape(std::string_view text);

}  // namespace brastel
