#include "apps/velmora/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace velmora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string format_json_f64(double value) {
  if (!std::isfinite(value)) return "null";
  // Scientific form of the shortest round-trip digits: [-]d[.ddd]e(+|-)xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  size_t i = 0;
  if (sci[i] == '-') {
    out += '-';
    ++i;
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The shortest form never has trailing zeros except for zero itself ("0").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      const size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case 0x08: esc = "\\b"; break;
      case 0x09: esc = "\\t"; break;
      case 0x0A: esc = "\\n"; break;
      case 0x0C: esc = "\\f"; break;
      case 0x0D: esc = "\\r"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void write_json(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += *value.as_bool() ? "true" : "false";
      return;
    case JsonValue::Kind::U64:
      out += std::to_string(*value.as_u64());
      return;
    case JsonValue::Kind::I64:
      out += std::to_string(*value.as_i64());
      return;
    case JsonValue::Kind::F64:
      out += format_json_f64(*value.as_f64());
      return;
    case JsonValue::Kind::String:
      write_json_string(out, *value.as_string());
      return;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : *value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [name, v] : *value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, name);
        out += ':';
        write_json(out, v);
      }
      out += '}';
      return;
    }
  }
}

void write_json(std::string& out, const JsonObject& object) {
  out += '{';
  bool first = true;
  for (const auto& [name, v] : object.members()) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, name);
    out += ':';
    write_json(out, v);
  }
  out += '}';
}

std::string to_json(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string to_json(const JsonObject& object) {
  std::string out;
  write_json(out, object);
  return out;
}

}  // namespace velmora
