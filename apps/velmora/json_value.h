// JSON values as velmora writes and reads them: responses, globe descriptions, sidecars and the provenance
// record of a statics payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

// One JSON value. Integers keep their class (unsigned, signed) because the messages and the provenance
// checks tell them apart from floats. An object is an ordered list of members: descriptions are streamed
// in a fixed member order, and a parsed object keeps every member as read (see `find`).
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Members = std::vector<Member>;

  // The order matches the alternatives of the storage below.
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}  // NOLINT: implicit by design
  JsonValue(bool b) : v_(b) {}  // NOLINT
  template <typename T,
            typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, char>>>
  JsonValue(T n) : v_(widen(n)) {}  // NOLINT
  JsonValue(double d) : v_(d) {}  // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(Array a) : v_(std::move(a)) {}  // NOLINT
  JsonValue(Members m) : v_(std::move(m)) {}  // NOLINT

  // An array of texts, as responses carry them (the frame's field names).
  static JsonValue strings(const std::vector<std::string>& texts) {
    Array a;
    a.reserve(texts.size());
    for (const auto& t : texts) a.emplace_back(t);
    return JsonValue(std::move(a));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  // Only a literal read or built as an unsigned integer; a float of integral value is not one.
  std::optional<uint64_t> as_u64() const {
    if (auto* p = std::get_if<uint64_t>(&v_)) return *p;
    return std::nullopt;
  }
  std::optional<int64_t> as_i64() const {
    if (auto* p = std::get_if<int64_t>(&v_)) return *p;
    return std::nullopt;
  }
  std::optional<double> as_f64() const {
    if (auto* p = std::get_if<double>(&v_)) return *p;
    return std::nullopt;
  }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Members* as_object() const { return std::get_if<Members>(&v_); }
  Members* as_object() { return std::get_if<Members>(&v_); }

  // The member of an object by name; when a parsed object names a member twice the later one counts.
  // Null when this is not an object or has no such member.
  const JsonValue* find(std::string_view name) const {
    const Members* m = as_object();
    if (!m) return nullptr;
    for (auto it = m->rbegin(); it != m->rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  // Appends a member to an object (turning a null value into an empty object first).
  JsonValue& add(std::string name, JsonValue value) {
    if (is_null()) v_.template emplace<Members>();
    std::get<Members>(v_).emplace_back(std::move(name), std::move(value));
    return *this;
  }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  template <typename T>
  static auto widen(T n) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<int64_t>(n);
    } else {
      return static_cast<uint64_t>(n);
    }
  }

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Members> v_;
};

// A response object: members are kept in the byte order of their names, whatever order an action sets
// them in, because that is the order in which responses are written.
class JsonObject {
 public:
  using Map = std::map<std::string, JsonValue, std::less<>>;

  JsonObject() = default;

  // Sets a member, replacing an earlier value of the same name.
  JsonObject& set(std::string name, JsonValue value) {
    members_.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }
  const JsonValue* find(std::string_view name) const {
    auto it = members_.find(name);
    return it == members_.end() ? nullptr : &it->second;
  }
  const Map& members() const { return members_; }
  size_t size() const { return members_.size(); }

 private:
  Map members_;
};

}  // namespace velmora
