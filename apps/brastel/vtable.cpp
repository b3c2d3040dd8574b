/*
 * Turns Vtable text into rows and a list of distinct output fields, and picks out the fields held
 * back by a blank description. parse_vtable reads the file, refuses it unless it is valid UTF-8,
 * and passes the text to parse_vtable_text, which can also be called directly. There each line
 * goes through parse_line, which yields a row or nothing; a line that yields nothing is skipped
 * silently, so only a table without a single row is an error. The fields are derived once all rows
 * are in, and held_rows later compares them with the records made.
 */
#include "apps/brastel/vtable.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <fmt/format.h>

#include "apps/brastel/text.h"
#include "common/ascii.h"
#include "common/io.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace brastel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "+7", "007" and "65535" have a value; "", "-", "*", "-7", "65536" and anything else do not.
std::optional<uint16_t> parse_u16_column(std::string_view column) {
  std::string_view s = trim_white_space(column);
  // Only one plus is taken off: in "++7" the second one fails the digit test, so the column has no
  // value.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 before the next step and 65535 * 10 + 9 =
    // 655359 cannot overflow, however long the column is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<int64_t> parse_i64_column(std::string_view column) {
  std::string_view s = trim_white_space(column);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude negatively so that the most negative value fits.
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const int64_t d = c - '0';
    // This is v * 10 - d >= minimum, rearranged so that it cannot overflow itself. With v at
    // -922337203685477580 a further 8 is accepted and gives exactly the minimum, while a 9 is
    // refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart: "-9223372036854775808" has a value, the same digits
    // without the minus do not.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// Empty columns are kept so that later ones stay at their index: "a||b" gives three columns, and a
// closing bar adds an empty last one. The views point into `line` and are not trimmed.
std::vector<std::string_view> split_columns(std::string_view line) {
  std::vector<std::string_view> columns;
  size_t start = 0;
  while (true) {
    const size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      columns.push_back(line.substr(start));
      return columns;
    }
    columns.push_back(line.substr(start, bar - start));
    start = bar + 1;
  }
}

std::optional<VtableRow> parse_line(std::string_view line) {
  // Comments and the dashed separators of a WPS Vtable.
  const std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '-') return std::nullopt;
  const auto columns = split_columns(line);
  if (columns.size() < 7) return std::nullopt;
  const std::string_view name = trim_white_space(columns[4]);
  // Heading lines carry one of these words in the name column, so no field can have either as its
  // name, in any letter case.
  if (name.empty() || common::equal_ignoring_ascii_case(name, "name") ||
      common::equal_ignoring_ascii_case(name, "metgrid")) {
    return std::nullopt;
  }
  VtableRow row;
  row.grib1_param = parse_u16_column(columns[0]);
  row.grib1_level_type = parse_u16_column(columns[1]);
  // One GRIB1 number is enough, but a row with GRIB2 codes alone is dropped.
  if (!row.grib1_param && !row.grib1_level_type) return std::nullopt;
  row.level1 = parse_i64_column(columns[2]);
  row.level2 = parse_i64_column(columns[3]);
  // Index 10 is the highest one read. A row of 7 to 10 columns is kept with its GRIB2 values
  // empty.
  if (columns.size() >= 11) {
    row.grib2_discipline = parse_u16_column(columns[7]);
    row.grib2_category = parse_u16_column(columns[8]);
    row.grib2_parameter = parse_u16_column(columns[9]);
    row.grib2_level_type = parse_u16_column(columns[10]);
  }
  row.metgrid_name = std::string(name);
  row.metgrid_units = std::string(trim_white_space(columns[5]));
  row.metgrid_description = std::string(trim_white_space(columns[6]));
  return row;
}

common::Result<std::string, std::string> read_whole_file(const std::string& path) {
  std::string data;
  if (const int e = common::read_file(path.c_str(), data)) return common::err(common::os_error_text(e));
  return data;
}

}  // namespace

common::Result<Vtable, std::string> parse_vtable_text(std::string_view text, const std::string& path) {
  Vtable table;
  size_t start = 0;
  // Text that is empty or ends in a line feed gets one last pass with an empty line, which yields
  // no row.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return that stood before the line feed is removed.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_line(line)) table.rows.push_back(std::move(*row));
    if (last) break;
    start = end + 1;
  }
  if (table.rows.empty()) return common::err(fmt::format("Vtable {} declares no fields", display_path(path)));
  for (const auto& row : table.rows) {
    bool known = false;
    for (const auto& field : table.fields) {
      // Names are compared exactly, case included. If a second row of the same name has other
      // units, both rows stay but the field keeps the first units.
      if (field.name == row.metgrid_name) {
        known = true;
        break;
      }
    }
    if (!known) table.fields.push_back({row.metgrid_name, row.metgrid_units, row.metgrid_description});
  }
  return table;
}

common::Result<Vtable, std::string> parse_vtable(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text.ok()) return common::err(fmt::format("cannot read Vtable {}: {}", display_path(path), text.error()));
  if (auto fault = common::utf8_check(*text)) {
    // Lines are counted as the rows are split, at each line feed (never part of a multi-byte sequence).
    const std::string_view before = std::string_view(*text).substr(0, fault->valid_up_to);
    const size_t last_feed = before.rfind('\n');
    const size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    return common::err(fmt::format(
        "cannot read Vtable {}: line {} is not valid UTF-8 (byte 0x{:02x} at byte {} of the line); a Vtable is "
        "UTF-8 text, so save it as UTF-8",
        display_path(path), line, static_cast<unsigned char>((*text)[fault->valid_up_to]),
        fault->valid_up_to - line_start + 1));
  }
  return parse_vtable_text(*text, path);
}

bool description_is_blank(const VtableField& field) { return trim_white_space(field.description).empty(); }

// The pointers refer to elements of `fields`, which must outlive the result and not be resized
// meanwhile.
std::vector<const VtableField*> held_rows(const std::vector<VtableField>& fields, const RecordMap& records) {
  std::vector<const VtableField*> held;
  for (const auto& field : fields) {
    if (!description_is_blank(field)) continue;
    for (const auto& entry : records) {
      if (entry.first.field == field.name) {
        held.push_back(&field);
        // One record is enough; going on would list the field once per record.
        break;
      }
    }
  }
  return held;
}

}  // namespace brastel
