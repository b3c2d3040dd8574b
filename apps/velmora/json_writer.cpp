/*
 * Builds compact JSON by appending to one string that the caller owns. write_json switches on the
 * kind a value holds and calls itself for array elements, and write_members calls it back for
 * object members. Both object forms go through write_members, which keeps the order of the
 * container it is given: insertion order for a JsonValue, sorted names for a JsonObject. The
 * to_json pair starts from an empty string.
 */
#include "apps/velmora/json_writer.h"

#include <cmath>

#include "common/json_text.h"
#include "common/shortest_float.h"

namespace velmora {

std::string format_json_f64(double value) {
  if (!std::isfinite(value)) return "null";
  const common::ShortestDigits d = common::shortest_digits(std::fabs(value));
  std::string out;
  // The digits come from the magnitude, so the sign is added here. signbit also sees the minus of
  // -0.0, which a comparison with zero would miss.
  if (std::signbit(value)) out += '-';
  // The exponent of the leading digit: 1.5e16 has its point after 17 digits, so exp10 is 16 and
  // the exponent form is taken.
  const int exp10 = d.point - 1;
  if (exp10 >= -5 && exp10 <= 15) {
    common::append_positional(out, d, true);
  } else {
    common::append_exponent(out, d, true);
  }
  return out;
}

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  common::append_json_escaped(out, text, common::JsonControls::kShortForms);
  out += '"';
}

namespace {

// An object's text from its (name, value) pairs in the order given.
template <typename Members>
void write_members(std::string& out, const Members& members) {
  out += '{';
  bool first = true;
  for (const auto& [name, v] : members) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, name);
    out += ':';
    write_json(out, v);
  }
  out += '}';
}

}  // namespace

void write_json(std::string& out, const JsonValue& value) {
  // Each case uses the accessor of the kind just matched, so the pointers and optionals
  // dereferenced below are never empty.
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
    case JsonValue::Kind::Object:
      write_members(out, *value.as_object());
      return;
  }
}

void write_json(std::string& out, const JsonObject& object) { write_members(out, object.members()); }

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
