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

JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return common::err(error(JsonErrorCode::EofWhileParsingValue));
    if (*c != static_cast<unsigned char>(expected)) return common::err(error(JsonErrorCode::ExpectedSomeIdent));
  }
  return {};
}

JsonResult<uint16_t> JsonReader::decode_hex_escape() {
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
    v = (v << 4) | (h & 0xF);
  }
  index_ += 4;
  if (!ok) return common::err(error(JsonErrorCode::InvalidEscape));
  return static_cast<uint16_t>(v);
}

JsonResult<void> JsonReader::parse_unicode_escape(std::string& out) {
  ASSIGN_OR_RETURN(uint16_t n, decode_hex_escape());
  if (n >= 0xDC00 && n <= 0xDFFF) return common::err(error(JsonErrorCode::LoneLeadingSurrogateInHexEscape));
  if (n < 0xD800 || n > 0xDBFF) {
    common::append_utf8(out, n);
    return {};
  }
  // A leading surrogate must be followed at once by the escape of its trailing surrogate.
  for (unsigned char want : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
    auto c = peek();
    if (!c) return common::err(error(JsonErrorCode::EofWhileParsingString));
    eat();
    if (*c != want) return common::err(error(JsonErrorCode::UnexpectedEndOfHexEscape));
  }
  ASSIGN_OR_RETURN(uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return common::err(error(JsonErrorCode::LoneLeadingSurrogateInHexEscape));
  const uint32_t cp = ((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000;
  common::append_utf8(out, cp);
  return {};
}

JsonResult<void> JsonReader::parse_escape(std::string& out) {
  auto c = next();
  if (!c) return common::err(error(JsonErrorCode::EofWhileParsingString));
  switch (*c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return common::err(error(JsonErrorCode::InvalidEscape));
  }
  return {};
}

JsonResult<std::string> JsonReader::parse_string() {
  std::string out;
  size_t start = index_;
  for (;;) {
    while (index_ < in_.size() && !ends_string_run(static_cast<unsigned char>(in_[index_]))) ++index_;
    if (index_ == in_.size()) return common::err(error(JsonErrorCode::EofWhileParsingString));
    const auto c = static_cast<unsigned char>(in_[index_]);
    if (c == '"') {
      out.append(in_.data() + start, index_ - start);
      ++index_;
      // Raw bytes of a file need not be UTF-8; a string's text must be.
      if (!common::is_valid_utf8(out)) return common::err(error(JsonErrorCode::InvalidUnicodeCodePoint));
      return out;
    }
    if (c == '\\') {
      out.append(in_.data() + start, index_ - start);
      ++index_;
      RETURN_IF_ERROR(parse_escape(out));
      start = index_;
      continue;
    }
    ++index_;
    return common::err(error(JsonErrorCode::ControlCharacterWhileParsingString));
  }
}

JsonResult<void> JsonReader::ignore_escape() {
  auto c = next();
  if (!c) return common::err(error(JsonErrorCode::EofWhileParsingString));
  switch (*c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      // Whether the code point is valid does not matter for a value that is skipped.
      auto r = decode_hex_escape();
      if (!r.ok()) return common::err(std::move(r).error());
      return {};
    }
    default:
      return common::err(error(JsonErrorCode::InvalidEscape));
  }
}

JsonResult<void> JsonReader::ignore_string() {
  for (;;) {
    while (index_ < in_.size() && !ends_string_run(static_cast<unsigned char>(in_[index_]))) ++index_;
    if (index_ == in_.size()) return common::err(error(JsonErrorCode::EofWhileParsingString));
    const auto c = static_cast<unsigned char>(in_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      RETURN_IF_ERROR(ignore_escape());
      continue;
    }
    return common::err(error(JsonErrorCode::ControlCharacterWhileParsingString));
  }
}

JsonResult<JsonNumber> JsonReader::parse_number(bool positive, size_t start) {
  auto first = next();
  if (!first) return common::err(error(JsonErrorCode::EofWhileParsingValue));
  uint64_t significand = 0;
  bool is_float = false;       // the literal is not an integer that fits its class
  bool zero_significand = true;  // every digit before the exponent is 0
  if (*first == '0') {
    if (auto c = peek(); c && is_digit(*c)) return common::err(peek_error(JsonErrorCode::InvalidNumber));
  } else if (*first >= '1' && *first <= '9') {
    significand = *first - '0';
    zero_significand = false;
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      const uint64_t digit = *c - '0';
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
      if (*d != '0') zero_significand = false;
      any = true;
      eat();
    }
    if (!any) {
      return common::err(peek_error(peek() ? JsonErrorCode::InvalidNumber : JsonErrorCode::EofWhileParsingValue));
    }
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
    if (!d) return common::err(error(JsonErrorCode::EofWhileParsingValue));
    if (!is_digit(*d)) return common::err(error(JsonErrorCode::InvalidNumber));
    int32_t exp = *d - '0';
    while (auto e = peek()) {
      if (!is_digit(*e)) break;
      eat();
      const int32_t digit = *e - '0';
      if (exp > (INT32_MAX - digit) / 10) {
        // An exponent past 32 bits: infinity is refused, anything else is a zero.
        if (!zero_significand && positive_exp) return common::err(error(JsonErrorCode::NumberOutOfRange));
        while (auto z = peek()) {
          if (!is_digit(*z)) break;
          eat();
        }
        JsonNumber n;
        n.kind = JsonNumber::Kind::F64;
        n.f = positive ? 0.0 : -0.0;
        return n;
      }
      exp = exp * 10 + digit;
    }
  }

  JsonNumber n;
  if (!is_float) {
    if (positive) {
      n.kind = JsonNumber::Kind::U64;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes past i64 are floats.
    if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.kind = JsonNumber::Kind::I64;
      n.i = significand == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(significand);
      return n;
    }
  }
  const std::string literal(in_.substr(start, index_ - start));
  const double v = std::strtod(literal.c_str(), nullptr);
  if (v == HUGE_VAL || v == -HUGE_VAL) return common::err(error(JsonErrorCode::NumberOutOfRange));
  n.kind = JsonNumber::Kind::F64;
  n.f = v;
  return n;
}

JsonResult<void> JsonReader::ignore_number() {
  const unsigned char first = peek().value_or(0);
  if (peek()) eat();
  if (first == '0') {
    if (auto c = peek(); c && is_digit(*c)) return common::err(peek_error(JsonErrorCode::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (auto c = peek()) {
      if (!is_digit(*c)) break;
      eat();
    }
  } else {
    return common::err(error(JsonErrorCode::InvalidNumber));
  }
  if (auto c = peek(); c && *c == '.') {
    eat();
    bool any = false;
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      any = true;
      eat();
    }
    if (!any) return common::err(peek_error(JsonErrorCode::InvalidNumber));
  }
  if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
    eat();
    if (auto s = peek(); s && (*s == '+' || *s == '-')) eat();
    const unsigned char d = peek().value_or(0);
    if (peek()) eat();
    if (!is_digit(d)) return common::err(error(JsonErrorCode::InvalidNumber));
    while (auto e = peek()) {
      if (!is_digit(*e)) break;
      eat();
    }
  }
  return {};
}

JsonResult<void> JsonReader::ignore_value() {
  std::vector<unsigned char> stack;  // open brackets below the innermost one
  std::optional<unsigned char> enclosing;
  for (;;) {
    auto peeked = skip_whitespace();
    if (!peeked) return common::err(peek_error(JsonErrorCode::EofWhileParsingValue));
    std::optional<unsigned char> frame;
    switch (*peeked) {
      case 'n': eat(); RETURN_IF_ERROR(parse_ident("ull")); break;
      case 't': eat(); RETURN_IF_ERROR(parse_ident("rue")); break;
      case 'f': eat(); RETURN_IF_ERROR(parse_ident("alse")); break;
      case '-': eat(); RETURN_IF_ERROR(ignore_number()); break;
      case '"': eat(); RETURN_IF_ERROR(ignore_string()); break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        eat();
        frame = *peeked;
        break;
      default:
        if (is_digit(*peeked)) {
          RETURN_IF_ERROR(ignore_number());
          break;
        }
        return common::err(peek_error(JsonErrorCode::ExpectedSomeValue));
    }

    bool accept_comma;
    unsigned char open;
    if (frame) {
      accept_comma = false;
      open = *frame;
    } else if (enclosing) {
      accept_comma = true;
      open = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      open = stack.back();
      stack.pop_back();
    } else {
      return {};
    }

    for (;;) {
      auto c = skip_whitespace();
      if (c && *c == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = c && ((*c == ']' && open == '[') || (*c == '}' && open == '{'));
      if (!closes) {
        if (!c) {
          return common::err(peek_error(open == '[' ? JsonErrorCode::EofWhileParsingList
                                                    : JsonErrorCode::EofWhileParsingObject));
        }
        if (accept_comma) {
          return common::err(peek_error(open == '[' ? JsonErrorCode::ExpectedListCommaOrEnd
                                                    : JsonErrorCode::ExpectedObjectCommaOrEnd));
        }
        break;
      }
      eat();
      if (stack.empty()) return {};
      open = stack.back();
      stack.pop_back();
      accept_comma = true;
    }

    if (open == '{') {
      auto c = skip_whitespace();
      if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingObject));
      if (*c != '"') return common::err(peek_error(JsonErrorCode::KeyMustBeAString));
      eat();
      RETURN_IF_ERROR(ignore_string());
      c = skip_whitespace();
      if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingObject));
      if (*c != ':') return common::err(peek_error(JsonErrorCode::ExpectedColon));
      eat();
    }
    enclosing = open;
  }
}

JsonError JsonReader::peek_invalid_type(std::string_view expected) {
  const unsigned char c = peek().value_or(0);
  JsonError e;
  switch (c) {
    case 'n': {
      eat();
      auto r = parse_ident("ull");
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
  if (*c == ',') return common::err(peek_error(JsonErrorCode::TrailingComma));
  return common::err(peek_error(JsonErrorCode::TrailingCharacters));
}

JsonResult<bool> JsonReader::next_element(bool& first) {
  auto c = skip_whitespace();
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingList));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return common::err(peek_error(JsonErrorCode::ExpectedListCommaOrEnd));
  }
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingValue));
  if (*c == ']') return common::err(peek_error(JsonErrorCode::TrailingComma));
  return true;
}

JsonResult<bool> JsonReader::next_key(bool& first, std::string& key) {
  auto c = skip_whitespace();
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingObject));
  if (*c == '}') return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return common::err(peek_error(JsonErrorCode::ExpectedObjectCommaOrEnd));
  }
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingValue));
  if (*c == '"') {
    eat();
    ASSIGN_OR_RETURN(key, parse_string());
    return true;
  }
  if (*c == '}') return common::err(peek_error(JsonErrorCode::TrailingComma));
  return common::err(peek_error(JsonErrorCode::KeyMustBeAString));
}

JsonResult<void> JsonReader::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingObject));
  if (*c != ':') return common::err(peek_error(JsonErrorCode::ExpectedColon));
  eat();
  return {};
}

JsonResult<JsonValue> JsonReader::parse_value() { return parse_value_at(kRecursionLimit); }

JsonResult<JsonValue> JsonReader::parse_value_at(int remaining_depth) {
  auto c = skip_whitespace();
  if (!c) return common::err(peek_error(JsonErrorCode::EofWhileParsingValue));
  switch (*c) {
    case 'n':
      eat();
      RETURN_IF_ERROR(parse_ident("ull"));
      return JsonValue();
    case 't':
      eat();
      RETURN_IF_ERROR(parse_ident("rue"));
      return JsonValue(true);
    case 'f':
      eat();
      RETURN_IF_ERROR(parse_ident("alse"));
      return JsonValue(false);
    case '-': {
      const size_t start = index_;
      eat();
      ASSIGN_OR_RETURN(JsonNumber n, parse_number(false, start));
      return n.to_value();
    }
    case '"': {
      eat();
      ASSIGN_OR_RETURN(std::string s, parse_string());
      return JsonValue(std::move(s));
    }
    case '[': {
      if (remaining_depth - 1 == 0) return common::err(peek_error(JsonErrorCode::RecursionLimitExceeded));
      eat();
      JsonValue::Array items;
      bool first = true;
      for (;;) {
        ASSIGN_OR_RETURN(bool more, next_element(first));
        if (!more) break;
        ASSIGN_OR_RETURN(JsonValue v, parse_value_at(remaining_depth - 1));
        items.push_back(std::move(v));
      }
      RETURN_IF_ERROR(end_seq());
      return JsonValue(std::move(items));
    }
    case '{': {
      if (remaining_depth - 1 == 0) return common::err(peek_error(JsonErrorCode::RecursionLimitExceeded));
      eat();
      JsonValue::Members members;
      bool first = true;
      std::string key;
      for (;;) {
        ASSIGN_OR_RETURN(bool more, next_key(first, key));
        if (!more) break;
        RETURN_IF_ERROR(parse_colon());
        ASSIGN_OR_RETURN(JsonValue v, parse_value_at(remaining_depth - 1));
        members.emplace_back(std::move(key), std::move(v));
      }
      RETURN_IF_ERROR(end_map());
      return JsonValue(std::move(members));
    }
    default:
      if (is_digit(*c)) {
        ASSIGN_OR_RETURN(JsonNumber n, parse_number(true, index_));
        return n.to_value();
      }
      return common::err(peek_error(JsonErrorCode::ExpectedSomeValue));
  }
}

common::Result<JsonValue, std::string> parse_json_value(std::string_view bytes) {
  JsonReader reader(bytes);
  auto v = reader.parse_value();
  if (!v.ok()) return common::err(reader.fix_position(std::move(v).error()).text());
  auto e = reader.end();
  if (!e.ok()) return common::err(std::move(e).error().text());
  return std::move(v).value();
}

}  // namespace velmora
