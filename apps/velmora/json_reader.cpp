/*
 * Reads JSON text by moving one index through a view of the input, which must outlive the reader.
 * Typed parsers step through arrays and objects with next_element, next_key and parse_colon, while
 * walk_value reads or skips a whole value with the same private steps and its own stack. A null
 * output or a skip flag turns a parse into a syntax check. The first failure ends the parse:
 * syntax errors take their position from the index when they are built, and type errors get theirs
 * later through fix_position. So whether a byte is consumed before or after it is judged changes
 * the reported column.
 */
#include "apps/velmora/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "apps/velmora/json_writer.h"
#include "common/debug_quote.h"
#include "common/utf8.h"

namespace velmora {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, and decode_hex_escape relies on that sign to refuse
// the escape. 'f' gives 'f' - 'a' + 10 = 15.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the fast scan of a string: its end, an escape, or a control character.
bool ends_string_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

std::string_view json_error_code_text(JsonErrorCode code) {
  switch (code) {
    case JsonErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case JsonErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case JsonErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonErrorCode::ExpectedColon: return "expected `:`";
    case JsonErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonErrorCode::ExpectedSomeIdent: return "expected ident";
    case JsonErrorCode::ExpectedSomeValue: return "expected value";
    case JsonErrorCode::ExpectedDoubleQuote: return "expected `\"`";
    case JsonErrorCode::InvalidEscape: return "invalid escape";
    case JsonErrorCode::InvalidNumber: return "invalid number";
    case JsonErrorCode::NumberOutOfRange: return "number out of range";
    case JsonErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case JsonErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorCode::KeyMustBeAString: return "key must be a string";
    case JsonErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case JsonErrorCode::TrailingComma: return "trailing comma";
    case JsonErrorCode::TrailingCharacters: return "trailing characters";
    case JsonErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

std::string JsonError::text() const {
  const JsonPosition p = position.value_or(JsonPosition{});
  return message + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Only the field that kind selects holds the number; the others keep their defaults.
JsonValue JsonNumber::to_value() const {
  switch (kind) {
    case Kind::U64: return JsonValue(u);
    case Kind::I64: return JsonValue(i);
    case Kind::F64: return JsonValue(f);
  }
  return JsonValue();
}

std::string JsonNumber::unexpected() const {
  switch (kind) {
    case Kind::U64: return "integer `" + std::to_string(u) + "`";
    case Kind::I64: return "integer `" + std::to_string(i) + "`";
    case Kind::F64: return "floating point `" + format_json_f64(f) + "`";
  }
  return {};
}

std::string unexpected_string(std::string_view text) { return "string " + common::debug_quoted(text); }

JsonError invalid_type(std::string_view unexpected, std::string_view expected) {
  return {"invalid type: " + std::string(unexpected) + ", expected " + std::string(expected), std::nullopt};
}
JsonError invalid_value(std::string_view unexpected, std::string_view expected) {
  return {"invalid value: " + std::string(unexpected) + ", expected " + std::string(expected), std::nullopt};
}
JsonError missing_field(std::string_view field) {
  return {"missing field `" + std::string(field) + "`", std::nullopt};
}
JsonError duplicate_field(std::string_view field) {
  return {"duplicate field `" + std::string(field) + "`", std::nullopt};
}
JsonError invalid_length(uint64_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected), std::nullopt};
}

JsonPosition JsonReader::position_of(size_t i) const {
  std::string_view before = in_.substr(0, i);
  JsonPosition p;
  p.line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t nl = before.rfind('\n');
  p.column = nl == std::string_view::npos ? i : i - nl - 1;
  return p;
}

std::optional<unsigned char> JsonReader::skip_whitespace() {
  while (index_ < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[index_]);
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// Each byte is consumed before it is compared, so a mismatch is reported past the wrong byte:
// "nulx" fails at column 4. What follows the keyword is not looked at; "nullx" passes here and the
// caller's next step meets the x.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return common::err(error(JsonErrorCode::EofWhileParsingValue));
    if (*c != static_cast<unsigned char>(expected)) return common::err(error(JsonErrorCode::ExpectedSomeIdent));
  }
  return {};
}

JsonResult<uint16_t> JsonReader::decode_hex_escape() {
  // The index never passes the end here, so the unsigned subtraction cannot wrap. Moving to the
  // end first makes the error report the end of the input.
  if (in_.size() - index_ < 4) {
    index_ = in_.size();
    return common::err(error(JsonErrorCode::EofWhileParsingString));
  }
  // All four digits are taken before they are judged.
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(in_[index_ + k]));
    if (h < 0) ok = false;
    // Each digit shifts the earlier ones up by four bits: 00e9 runs 0, 0, 0xE, 0xE9. A bad digit's
    // -1 is masked to 0xF, which does no harm because ok then discards the value.
    v = (v << 4) | (h & 0xF);
  }
  index_ += 4;
  if (!ok) return common::err(error(JsonErrorCode::InvalidEscape));
  return static_cast<uint16_t>(v);
}

JsonResult<void> JsonReader::parse_unicode_escape(std::string& out) {
  ASSIGN_OR_RETURN(uint16_t n, decode_hex_escape());
  // A trailing surrogate cannot come first. Of the values that pass, only 0xD800 to 0xDBFF need a
  // second escape; the rest are code points by themselves.
  if (n >= 0xDC00 && n <= 0xDFFF) return common::err(error(JsonErrorCode::LoneLeadingSurrogateInHexEscape));
  if (n < 0xD800 || n > 0xDBFF) {
    common::append_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed at once by the escape of its trailing surrogate.
  for (unsigned char want : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
    auto c = peek();
    if (!c) return common::err(error(JsonErrorCode::EofWhileParsingString));
    // Consumed before it is compared, so the error reports the place after the offending byte.
    eat();
    if (*c != want) return common::err(error(JsonErrorCode::UnexpectedEndOfHexEscape));
  }
  ASSIGN_OR_RETURN(uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return common::err(error(JsonErrorCode::LoneLeadingSurrogateInHexEscape));
  // Each surrogate carries ten bits of the code point's offset from 0x10000. For D83D DE00 the
  // halves are 0x3D and 0x200, so (0x3D << 10) | 0x200 = 0xF600, and adding 0x10000 gives 0x1F600.
  const uint32_t cp = ((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
  common::append_utf8(out, cp);
  return {};
}

// Called with the backslash already consumed. A null out means the string is being skipped: the
// escape is checked but nothing is stored.
JsonResult<void> JsonReader::scan_escape(std::string* out) {
  auto c = next();
  if (!c) return common::err(error(JsonErrorCode::EofWhileParsingString));
  char decoded;
  switch (*c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      // Only a parse joins surrogate pairs. A skip reads four hex digits and returns, so the
      // second half of a pair is met as an escape of its own and a lone half passes.
      if (out) return parse_unicode_escape(*out);
      // Whether the code point is valid does not matter for a value that is skipped.
      auto r = decode_hex_escape();
      if (!r.ok()) return common::err(std::move(r).error());
      return {};
    }
    default: return common::err(error(JsonErrorCode::InvalidEscape));
  }
  if (out) *out += decoded;
  return {};
}

// Called after the opening quotation mark. Plain bytes are copied in runs: start marks the first
// byte not yet copied, and a run is appended when a quotation mark or backslash ends it. For
// ab\ncd" the appends are "ab", the decoded line feed, then "cd". Text is added to what out
// already holds, so the caller supplies an empty string.
JsonResult<void> JsonReader::scan_string(std::string* out) {
  size_t start = index_;
  for (;;) {
    while (index_ < in_.size() && !ends_string_run(static_cast<unsigned char>(in_[index_]))) ++index_;
    if (index_ == in_.size()) return common::err(error(JsonErrorCode::EofWhileParsingString));
    const auto c = static_cast<unsigned char>(in_[index_]);
    if (c == '"') {
      if (out) out->append(in_.data() + start, index_ - start);
      ++index_;
      // Raw bytes of a file need not be UTF-8; a string's text must be (a skipped one is not looked at).
      if (out && !common::is_valid_utf8(*out)) return common::err(error(JsonErrorCode::InvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      if (out) out->append(in_.data() + start, index_ - start);
      ++index_;
      RETURN_IF_ERROR(scan_escape(out));
      // The escape has stored its own decoded text, so the next run must begin after it; otherwise
      // its raw bytes would be copied too.
      start = index_;
      continue;
    }
    // A parse reports a control character past it, a skip at it.
    if (out) ++index_;
    return common::err(error(JsonErrorCode::ControlCharacterWhileParsingString));
  }
}

JsonResult<std::string> JsonReader::parse_string() {
  std::string out;
  RETURN_IF_ERROR(scan_string(&out));
  return out;
}

JsonResult<JsonNumber> JsonReader::parse_number(bool positive, size_t start) {
  return scan_number(positive, start, false);
}

// Classifies the literal while consuming it, and leaves the conversion of floats to strtod at the
// end. For a positive number start is the current index, with the first digit not yet eaten; for a
// negative one it is the index of the minus sign, already eaten.
JsonResult<JsonNumber> JsonReader::scan_number(bool positive, size_t start, bool skip) {
  // A literal cut short by the end of input: the parse says EOF, the skip calls the number invalid.
  const JsonErrorCode cut_short = skip ? JsonErrorCode::InvalidNumber : JsonErrorCode::EofWhileParsingValue;
  auto first = next();
  if (!first) return common::err(error(cut_short));
  uint64_t significand = 0;
  bool is_float = false;       // the literal is not an integer that fits its class
  bool zero_significand = true;  // every digit before the exponent is 0
  if (*first == '0') {
    // A zero must stand alone before the fraction or exponent, so 01 is refused at the 1.
    if (auto c = peek(); c && is_digit(*c)) return common::err(peek_error(JsonErrorCode::InvalidNumber));
  } else if (*first >= '1' && *first <= '9') {
    significand = *first - '0';
    zero_significand = false;
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      const uint64_t digit = *c - '0';
      // Tests for overflow before multiplying. With 1844674407370955161 read so far, a 5 still
      // fits and gives the largest u64, while a 6 does not. From then on significand is out of
      // date and only the literal's text counts.
      if (significand > (UINT64_MAX - digit) / 10) is_float = true;  // past u64: read on as a float
      if (!is_float) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return common::err(error(JsonErrorCode::InvalidNumber));
  }

  if (auto c = peek(); c && *c == '.') {
    eat();
    is_float = true;
    bool any = false;
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      // The fraction's digits are not accumulated; the loop notes only that there is one and
      // whether it is nonzero, which matters when the exponent is huge.
      if (*d != '0') zero_significand = false;
      any = true;
      eat();
    }
    // At least one digit must follow the point: "1.x" is an invalid number, while "1." at the end
    // of the input counts as cut short.
    if (!any) return common::err(peek_error(peek() ? JsonErrorCode::InvalidNumber : cut_short));
  }
  if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
    eat();
    is_float = true;
    bool positive_exp = true;
    if (auto s = peek(); s && (*s == '+' || *s == '-')) {
      positive_exp = *s == '+';
      eat();
    }
    auto d = next();
    if (!d) return common::err(error(cut_short));
    if (!is_digit(*d)) return common::err(error(JsonErrorCode::InvalidNumber));
    int32_t exp = *d - '0';
    while (auto e = peek()) {
      if (!is_digit(*e)) break;
      eat();
      if (skip) continue;  // a skipped number has no value, so no range
      const int32_t digit = *e - '0';
      // exp serves only this range test, as strtod reads the exponent again from the text. With
      // 214748364 read so far, a 7 fits in 32 bits and an 8 does not. So 1e99999999999 is refused,
      // while 1e-99999999999 and 0e99999999999 become zero once their remaining digits are
      // consumed.
      if (exp > (INT32_MAX - digit) / 10) {
        // An exponent past 32 bits: infinity is refused, anything else is a zero.
        if (!zero_significand && positive_exp) return common::err(error(JsonErrorCode::NumberOutOfRange));
        while (auto z = peek()) {
          if (!is_digit(*z)) break;
          eat();
        }
        JsonNumber n;
        n.kind = JsonNumber::Kind::F64;
        // The sign is kept, so a negative literal gives negative zero.
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
      exp = exp * 10 + digit;
    }
  }

  JsonNumber n;
  // The syntax is checked by now. The default number returned carries no meaning, and the caller
  // drops it.
  if (skip) return n;
  if (!is_float) {
    if (positive) {
      n.kind = JsonNumber::Kind::U64;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes past i64 are floats.
    if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = JsonNumber::Kind::I64;
      // The magnitude 9223372036854775808 has no positive i64 to negate, so it maps straight to
      // INT64_MIN; smaller ones are converted and then negated.
      n.i = significand == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(significand);
      return n;
    }
  }
  // strtod needs a terminated string, which a view into the input is not. The slice begins at
  // start, so it includes the minus sign.
  const std::string literal(in_.substr(start, index_ - start));
  const double v = std::strtod(literal.c_str(), nullptr);
  // Catches values whose exponent fits 32 bits but which a double cannot hold, such as 1e999. A
  // result too small, such as 1e-400, is not refused.
  if (v == HUGE_VAL || v == -HUGE_VAL) return common::err(error(JsonErrorCode::NumberOutOfRange));
  n.kind = JsonNumber::Kind::F64;
  n.f = v;
  return n;
}

// Expects whitespace to be skipped already. Scalars are consumed, so their error stands after the
// value; an opening bracket stays in place and the error stands before it. At the end of the input
// c is 0, which ends in the default case as a missing value.
JsonError JsonReader::peek_invalid_type(std::string_view expected) {
  const unsigned char c = peek().value_or(0);
  JsonError e;
  switch (c) {
    case 'n': {
      eat();
      auto r = parse_ident("ull");
      // A malformed value returns its own error, already positioned, in place of the type error.
      if (!r.ok()) return std::move(r).error();
      e = invalid_type("null", expected);
      break;
    }
    case 't':
    case 'f': {
      eat();
      auto r = parse_ident(c == 't' ? "rue" : "alse");
      if (!r.ok()) return std::move(r).error();
      e = invalid_type(c == 't' ? "boolean `true`" : "boolean `false`", expected);
      break;
    }
    case '-': {
      const size_t start = index_;
      eat();
      auto r = parse_number(false, start);
      if (!r.ok()) return std::move(r).error();
      e = invalid_type(r->unexpected(), expected);
      break;
    }
    case '"': {
      eat();
      auto r = parse_string();
      if (!r.ok()) return std::move(r).error();
      e = invalid_type(unexpected_string(*r), expected);
      break;
    }
    case '[': e = invalid_type("sequence", expected); break;
    case '{': e = invalid_type("map", expected); break;
    default:
      if (is_digit(c)) {
        auto r = parse_number(true, index_);
        if (!r.ok()) return std::move(r).error();
        e = invalid_type(r->unexpected(), expected);
        break;
      }
      return peek_error(JsonErrorCode::ExpectedSomeValue);
  }
  return fix_position(std::move(e));
}

JsonResult<void> JsonReader::end() {
  if (skip_whitespace()) return common::err(peek_error(JsonErrorCode::TrailingCharacters));
  return {};
}

// Consumes the closing bracket that next_element leaves. If the typed parser stopped early, a
// comma may stand here: it is eaten to see what follows, so ",]" is a trailing comma and ",3]" is
// trailing characters.
JsonResult<void> JsonReader::end_seq() {
  auto c = skip_whitespace();
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingList));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto d = skip_whitespace();
    if (d && *d == ']') return common::err(peek_error(JsonErrorCode::TrailingComma));
  }
  return common::err(peek_error(JsonErrorCode::TrailingCharacters));
}

JsonResult<void> JsonReader::end_map() {
  auto c = skip_whitespace();
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingObject));
  if (*c == '}') {
    eat();
    return {};
  }
  // Unlike end_seq, a comma is reported where it stands, whatever comes after it.
  if (*c == ',') return common::err(peek_error(JsonErrorCode::TrailingComma));
  return common::err(peek_error(JsonErrorCode::TrailingCharacters));
}

// The caller eats the opening bracket and passes first as true; the step clears it, and the same
// variable must be passed on every later call for that array.
JsonResult<bool> JsonReader::next_element(bool& first) { return step_element(first, false); }

JsonResult<bool> JsonReader::next_key(bool& first, std::string& key) { return step_key(first, &key, false); }

// Over [1,2] the calls return true with c at 1, true with c at 2 once the comma is eaten, then
// false at the bracket. After a comma c may be empty or the closing bracket, which the callers
// judge. In [,1] the first call returns true with c at the comma, and reading the element then
// fails on it.
JsonResult<bool> JsonReader::step_separator(bool& first, unsigned char close, JsonErrorCode at_end,
                                          JsonErrorCode expected, std::optional<unsigned char>& c) {
  c = skip_whitespace();
  if (!c) return common::err(peek_error(at_end));
  if (*c == close) return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return common::err(peek_error(expected));
  }
  return true;
}

// The skip differs only after a comma: it has no trailing-comma message, so a closing bracket there is
// the value or key it expected, and the end of input there ends "an object".
JsonResult<bool> JsonReader::step_element(bool& first, bool skip) {
  std::optional<unsigned char> c;
  ASSIGN_OR_RETURN(bool more, step_separator(first, ']', JsonErrorCode::EofWhileParsingList,
                                             JsonErrorCode::ExpectedListCommaOrEnd, c));
  if (!more) return false;
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingValue));
  if (*c == ']' && !skip) return common::err(peek_error(JsonErrorCode::TrailingComma));
  return true;
}

JsonResult<bool> JsonReader::step_key(bool& first, std::string* key, bool skip) {
  std::optional<unsigned char> c;
  ASSIGN_OR_RETURN(bool more, step_separator(first, '}', JsonErrorCode::EofWhileParsingObject,
                                             JsonErrorCode::ExpectedObjectCommaOrEnd, c));
  if (!more) return false;
  // Reached only after a comma, since step_separator itself reports an end of input that comes
  // before one.
  if (!c) {
    return common::err(peek_error(skip ? JsonErrorCode::EofWhileParsingObject : JsonErrorCode::EofWhileParsingValue));
  }
  if (*c == '"') {
    eat();
    // scan_string appends, so the previous key has to be cleared first.
    if (key) key->clear();
    RETURN_IF_ERROR(scan_string(key));
    return true;
  }
  if (*c == '}' && !skip) return common::err(peek_error(JsonErrorCode::TrailingComma));
  return common::err(peek_error(JsonErrorCode::KeyMustBeAString));
}

// Whitespace after the colon is left for whoever reads the value.
JsonResult<void> JsonReader::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingObject));
  if (*c != ':') return common::err(peek_error(JsonErrorCode::ExpectedColon));
  eat();
  return {};
}

JsonResult<JsonValue> JsonReader::parse_value() { return walk_value(false); }

JsonResult<void> JsonReader::ignore_value() {
  RETURN_IF_ERROR(walk_value(true));
  return {};
}

// The outer loop reads one scalar or opening bracket; the inner loop then moves to the next place
// where a value is due. For [1,{"a":2}] it opens the array, adds 1, steps over the comma, opens
// the object, reads the key and colon, and adds 2 under "a". The inner loop then closes the
// object, adds it to the array, closes that and returns it.
JsonResult<JsonValue> JsonReader::walk_value(bool skip) {
  // The open arrays and objects, innermost last. An explicit stack: a skipped value may nest without
  // limit, and a parsed one is refused at kRecursionLimit levels.
  struct Open {
    bool object = false;
    bool first = true;
    std::string key;
    JsonValue::Array items;
    JsonValue::Members members;
  };
  std::vector<Open> open;
  const auto add = [&](JsonValue v) {
    if (skip) return;
    Open& top = open.back();
    if (top.object) {
      // The key was stored by step_key before this value was read. A repeated key is appended as a
      // further member, not refused.
      top.members.emplace_back(std::move(top.key), std::move(v));
    } else {
      top.items.push_back(std::move(v));
    }
  };
  for (;;) {
    auto c = skip_whitespace();
    if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingValue));
    JsonValue value;
    bool opened = false;
    switch (*c) {
      case 'n':
        eat();
        RETURN_IF_ERROR(parse_ident("ull"));
        break;
      case 't':
      case 'f':
        eat();
        RETURN_IF_ERROR(parse_ident(*c == 't' ? "rue" : "alse"));
        value = JsonValue(*c == 't');
        break;
      case '-': {
        // Taken before the minus sign is eaten, so that the literal's text keeps its sign.
        const size_t start = index_;
        eat();
        ASSIGN_OR_RETURN(JsonNumber n, scan_number(false, start, skip));
        value = n.to_value();
        break;
      }
      case '"': {
        eat();
        std::string text;
        RETURN_IF_ERROR(scan_string(skip ? nullptr : &text));
        value = JsonValue(std::move(text));
        break;
      }
      case '[':
      case '{':
        // With 127 values open the next bracket is the 128th and is refused. The stack grows by
        // one at a time, so testing for equality is enough.
        if (!skip && open.size() + 1 == kRecursionLimit) {
          return common::err(peek_error(JsonErrorCode::RecursionLimitExceeded));
        }
        eat();
        open.emplace_back().object = *c == '{';
        opened = true;
        break;
      default:
        if (!is_digit(*c)) return common::err(peek_error(JsonErrorCode::ExpectedSomeValue));
        ASSIGN_OR_RETURN(JsonNumber n, scan_number(true, index_, skip));
        value = n.to_value();
    }
    if (!opened) {
      // A scalar with nothing open is the whole value. The inner loop below needs at least one
      // open entry.
      if (open.empty()) return value;
      add(std::move(value));
    }
    // Step to the next member of the innermost open value, closing every one that is complete.
    for (;;) {
      // Fetched anew on each pass, because the pop below ends the life of the entry it refers to.
      Open& top = open.back();
      bool more;
      if (top.object) {
        ASSIGN_OR_RETURN(more, step_key(top.first, skip ? nullptr : &top.key, skip));
        if (more) RETURN_IF_ERROR(parse_colon());
      } else {
        ASSIGN_OR_RETURN(more, step_element(top.first, skip));
      }
      if (more) break;
      eat();  // the closing bracket, which the step leaves in place
      // Built before the pop, since it moves the collected members or items out of the top entry.
      JsonValue done = skip ? JsonValue()
                            : top.object ? JsonValue(std::move(top.members)) : JsonValue(std::move(top.items));
      open.pop_back();
      if (open.empty()) return done;
      // A closed array or object is a finished value of its parent, so it is added there and the
      // loop steps on in that parent.
      add(std::move(done));
    }
  }
}

// Syntax errors arrive with a position and fix_position leaves those alone. Input such as "1 2"
// parses its first value and then fails in end, so no partial result is returned.
common::Result<JsonValue, std::string> parse_json_value(std::string_view bytes) {
  JsonReader reader(bytes);
  auto v = reader.parse_value();
  if (!v.ok()) return common::err(reader.fix_position(std::move(v).error()).text());
  auto e = reader.end();
  if (!e.ok()) return common::err(std::move(e).error().text());
  return std::move(v).value();
}

}  // namespace velmora
