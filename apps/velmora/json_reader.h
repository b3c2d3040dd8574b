// The JSON reader behind the request, the provenance record and the accumulation sidecar. Its messages and
// their " at line {} column {}" positions are part of velmora's behaviour, so the reader is our own.
//
// Position model: line = 1 + line feeds consumed, column = bytes since the last line feed. An error found
// by peeking at a byte reports that byte (one past the reader's position); an error at the end of input
// reports the end; a semantic error (type, missing or duplicate field, length) reports where the reader
// stands when it is detected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/velmora/json_value.h"
#include "common/result.h"

namespace velmora {

enum class JsonErrorCode {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view json_error_code_text(JsonErrorCode code);

struct JsonPosition {
  uint64_t line = 1;
  uint64_t column = 0;
};

// A message, positioned once the reader knows where it stands. Semantic errors are raised without a
// position and get the reader's position where they are caught (`JsonReader::fix_position`).
struct JsonError {
  std::string message;
  std::optional<JsonPosition> position;

  std::string text() const;
};

template <typename T>
using JsonResult = common::Result<T, JsonError>;

// A number literal as the reader classifies it: a literal that fits u64 is unsigned, a negative one that
// fits i64 is signed, anything else (-0 and fractions and exponents included) is a float.
struct JsonNumber {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;

  JsonValue to_value() const;
  // "integer `5`", "floating point `2.0`": the found-part of the invalid-type message.
  std::string unexpected() const;
};

// The found-part of "invalid type: {}, expected {}" for a string: its text in double quotes with
// backslash escapes.
std::string unexpected_string(std::string_view text);
JsonError invalid_type(std::string_view unexpected, std::string_view expected);
JsonError invalid_value(std::string_view unexpected, std::string_view expected);
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
JsonError invalid_length(uint64_t length, std::string_view expected);

// A cursor over the input with the primitive steps of a JSON parse. Typed parsers (the request) combine
// these steps; `parse_value` reads any value.
class JsonReader {
 public:
  // Values nest at most this deep; the 128th open bracket fails.
  static constexpr int kRecursionLimit = 128;

  explicit JsonReader(std::string_view input) : in_(input) {}

  std::optional<unsigned char> peek() const {
    if (index_ < in_.size()) return static_cast<unsigned char>(in_[index_]);
    return std::nullopt;
  }
  void eat() { ++index_; }
  std::optional<unsigned char> next() {
    auto c = peek();
    if (c) ++index_;
    return c;
  }
  size_t index() const { return index_; }

  JsonPosition position() const { return position_of(index_); }
  JsonPosition peek_position() const { return position_of(index_ + 1 < in_.size() ? index_ + 1 : in_.size()); }
  JsonError error(JsonErrorCode code) const { return {std::string(json_error_code_text(code)), position()}; }
  JsonError peek_error(JsonErrorCode code) const {
    return {std::string(json_error_code_text(code)), peek_position()};
  }
  JsonError fix_position(JsonError e) const {
    if (!e.position) e.position = position();
    return e;
  }

  // Skips space, tab, line feed and carriage return; returns the next byte without consuming it.
  std::optional<unsigned char> skip_whitespace();
  // Consumes the rest of a keyword (the first letter already eaten).
  JsonResult<void> parse_ident(std::string_view rest);
  // After the opening quotation mark: the unescaped text, checked to be UTF-8.
  JsonResult<std::string> parse_string();
  // A number; for a negative one the minus sign has been eaten and `start` is its index.
  JsonResult<JsonNumber> parse_number(bool positive, size_t start);
  // Skips any value without a nesting limit; a skipped value is checked for syntax only.
  JsonResult<void> ignore_value();
  // Reads any value (nesting limited to kRecursionLimit).
  JsonResult<JsonValue> parse_value();
  // The invalid-type error for the value at the reader, after consuming that value where it is a
  // scalar (its own syntax errors come first).
  JsonError peek_invalid_type(std::string_view expected);
  // After a top-level value: only whitespace may follow.
  JsonResult<void> end();
  // The closing bracket of an array or object whose elements a typed parser took.
  JsonResult<void> end_seq();
  JsonResult<void> end_map();

  // Element and member stepping shared by arrays and objects: true when another element follows
  // (reader at its first byte), false at the closing bracket (not consumed).
  JsonResult<bool> next_element(bool& first);
  // True with the key read when another member follows; false at the closing brace (not consumed).
  JsonResult<bool> next_key(bool& first, std::string& key);
  JsonResult<void> parse_colon();

 private:
  // One walker for both ways through a value: parsing it, or skipping it (`skip`, or a null output),
  // which checks the syntax alone and words a few messages its own way.
  JsonPosition position_of(size_t i) const;
  JsonResult<void> scan_escape(std::string* out);
  JsonResult<void> scan_string(std::string* out);
  JsonResult<void> parse_unicode_escape(std::string& out);
  JsonResult<uint16_t> decode_hex_escape();
  JsonResult<JsonNumber> scan_number(bool positive, size_t start, bool skip);
  // Past the comma before the next member, with its first byte in `c`; false at `close` (not consumed).
  JsonResult<bool> step_separator(bool& first, unsigned char close, JsonErrorCode at_end, JsonErrorCode expected,
                                  std::optional<unsigned char>& c);
  JsonResult<bool> step_element(bool& first, bool skip);
  JsonResult<bool> step_key(bool& first, std::string* key, bool skip);
  JsonResult<JsonValue> walk_value(bool skip);

  std::string_view in_;
  size_t index_ = 0;
};

// Parses one JSON value that only whitespace may follow. The error is the complete message text.
common::Result<JsonValue, std::string> parse_json_value(std::string_view bytes);

}  // namespace velmora
