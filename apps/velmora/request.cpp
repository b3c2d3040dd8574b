/*
 * Turns one JSON text into a Request through a single forward pass of a JsonReader. The entry
 * point picks the array or object visitor from the opening bracket, and both visitors hand each
 * known value to the same field reader, which works by position in one field table. Errors leave
 * as text, and those raised without a position get one from the reader at the end.
 */
#include "apps/velmora/request.h"

#include <array>

#include "apps/velmora/json_reader.h"

namespace velmora {

namespace {

constexpr std::string_view kRequestName = "struct Request";
constexpr std::string_view kRequestLength = "struct Request with 10 elements";
constexpr size_t kFieldCount = 10;

enum class FieldType { Text, Path, OptionalText, OptionalPath, OptionalUsize };

struct FieldInfo {
  std::string_view name;
  FieldType type;
  // An absent field of the array form takes its default instead of ending the request.
  bool has_default;
};

// The position here is the field's identity: it is the array form's element order, the index into
// `seen` and the case number in read_field. Reordering means changing all of them together.
constexpr std::array<FieldInfo, kFieldCount> kFields{{
    {"action", FieldType::Text, false},
    {"tape", FieldType::Path, true},
    {"out", FieldType::Path, true},
    {"id", FieldType::Text, true},
    {"init", FieldType::Text, true},
    {"previous", FieldType::OptionalPath, false},
    {"path", FieldType::Path, true},
    {"key", FieldType::OptionalText, false},
    {"dest", FieldType::OptionalPath, false},
    {"truncation", FieldType::OptionalUsize, false},
}};

// The expected-part of the invalid-type messages: `truncation` takes the machine's word-sized unsigned.
std::string_view expected_name(FieldType t) {
  switch (t) {
    case FieldType::Text:
    case FieldType::OptionalText: return "a string";
    case FieldType::Path:
    case FieldType::OptionalPath: return "path string";
    case FieldType::OptionalUsize: return "usize";
  }
  return "";
}

JsonResult<std::string> read_text(JsonReader& r, std::string_view expected) {
  auto c = r.skip_whitespace();
  if (!c) return common::err(r.peek_error(JsonErrorCode::EofWhileParsingValue));
  // Anything but a quote is refused before it is consumed; parse_string then starts just after the
  // opening quote.
  if (*c != '"') return common::err(r.peek_invalid_type(expected));
  r.eat();
  return r.parse_string();
}

JsonResult<uint64_t> read_usize(JsonReader& r) {
  auto c = r.skip_whitespace();
  if (!c) return common::err(r.peek_error(JsonErrorCode::EofWhileParsingValue));
  const bool negative = *c == '-';
  if (!negative && !(*c >= '0' && *c <= '9')) return common::err(r.peek_invalid_type("usize"));
  // Taken before the sign is eaten, so the start passed on includes a leading minus.
  const size_t start = r.index();
  if (negative) r.eat();
  ASSIGN_OR_RETURN(JsonNumber n, r.parse_number(!negative, start));
  switch (n.kind) {
    case JsonNumber::Kind::U64: return n.u;
    // A signed result is a number of the wrong value, while a floating one below is of the wrong
    // type, so the two get different errors.
    case JsonNumber::Kind::I64: return common::err(r.fix_position(invalid_value(n.unexpected(), "usize")));
    case JsonNumber::Kind::F64: break;
  }
  return common::err(r.fix_position(invalid_type(n.unexpected(), "usize")));
}

// `null` for an optional field; otherwise nothing consumed and false.
JsonResult<bool> read_null(JsonReader& r) {
  auto c = r.skip_whitespace();
  // End of input also gives false, leaving the value reader that follows to report it.
  if (!c || *c != 'n') return false;
  r.eat();
  RETURN_IF_ERROR(r.parse_ident("ull"));
  return true;
}

JsonResult<void> read_field(JsonReader& r, size_t index, Request& req) {
  const FieldInfo& f = kFields[index];
  const std::string_view expected = expected_name(f.type);
  if (f.type == FieldType::OptionalText || f.type == FieldType::OptionalPath ||
      f.type == FieldType::OptionalUsize) {
    ASSIGN_OR_RETURN(bool is_null, read_null(r));
    // The optional member stays unset, as if the field had not been given.
    if (is_null) return {};
  }
  // Index 9 returns here, so the switch below handles text fields only.
  if (f.type == FieldType::OptionalUsize) {
    ASSIGN_OR_RETURN(req.truncation, read_usize(r));
    return {};
  }
  ASSIGN_OR_RETURN(std::string text, read_text(r, expected));
  switch (index) {
    case 0: req.action = std::move(text); break;
    case 1: req.tape = std::move(text); break;
    case 2: req.out = std::move(text); break;
    case 3: req.id = std::move(text); break;
    case 4: req.init = std::move(text); break;
    case 5: req.previous = std::move(text); break;
    case 6: req.path = std::move(text); break;
    case 7: req.key = std::move(text); break;
    case 8: req.dest = std::move(text); break;
    default: break;
  }
  return {};
}

JsonResult<Request> visit_seq(JsonReader& r) {
  Request req;
  bool first = true;
  for (size_t i = 0; i < kFieldCount; ++i) {
    ASSIGN_OR_RETURN(bool more, r.next_element(first));
    if (!more) {
      // With one element given, indices 1 to 4 keep their defaults and index 5 fails with length
      // 5. The last field has no default either, so the array form needs all ten elements, with
      // null for an unset optional.
      if (kFields[i].has_default) continue;
      return common::err(invalid_length(i, kRequestLength));
    }
    RETURN_IF_ERROR(read_field(r, i, req));
  }
  return req;
}

JsonResult<Request> visit_map(JsonReader& r) {
  Request req;
  std::array<bool, kFieldCount> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, r.next_key(first, key));
    if (!more) break;
    size_t index = kFieldCount;
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (kFields[i].name == key) index = i;
    }
    // A repeat is refused before its value is read, even if the first value was null. Unknown keys
    // are not tracked and may repeat.
    if (index < kFieldCount && seen[index]) return common::err(duplicate_field(kFields[index].name));
    RETURN_IF_ERROR(r.parse_colon());
    if (index == kFieldCount) {
      RETURN_IF_ERROR(r.ignore_value());
      continue;
    }
    seen[index] = true;
    RETURN_IF_ERROR(read_field(r, index, req));
  }
  // In the object form only `action` is required; other absent fields stay empty or unset.
  if (!seen[0]) return common::err(missing_field("action"));
  return req;
}

}  // namespace

common::Result<Request, std::string> parse_request(std::string_view text) {
  JsonReader r(text);
  auto c = r.skip_whitespace();
  if (!c) return common::err(r.peek_error(JsonErrorCode::EofWhileParsingValue).text());
  JsonResult<Request> req = common::err(JsonError{});
  if (*c == '[' || *c == '{') {
    r.eat();
    // `c` still holds the opening bracket after it is eaten, and selects both the visitor and the
    // matching close.
    req = *c == '[' ? visit_seq(r) : visit_map(r);
    // The closing bracket is read even after a failure: errors raised without a position are placed
    // after it.
    auto closed = *c == '[' ? r.end_seq() : r.end_map();
    // The visitor's own error goes first, since a failed close may only follow from it.
    if (!req.ok()) return common::err(r.fix_position(std::move(req).error()).text());
    if (!closed.ok()) return common::err(std::move(closed).error().text());
  } else {
    return common::err(r.peek_invalid_type(kRequestName).text());
  }
  // A complete value is not enough: the reader's end check must pass before the request is
  // returned.
  auto tail = r.end();
  if (!tail.ok()) return common::err(std::move(tail).error().text());
  return std::move(req).value();
}

}  // namespace velmora
