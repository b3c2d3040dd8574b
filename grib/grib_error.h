// GribError: the one error type of the GRIB decoder, for both editions.
//
// Every decoder operation returns its result or a GribError. The converter shows an error in one of two
// single-line forms: `message()` ("Parse error: ...") and `debug()` (Parse("...")); both are part of the
// program's visible output, so their layout is fixed here and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace grib {

// An operating-system I/O failure, owned by the error. `code` is the errno value when the failure came
// from a system call; a failure without one (a short read) carries only its text.
struct IoError {
  std::optional<int> code;
  std::string text;  // the system's own text, without the "(os error N)" suffix

  static IoError from_errno(int errnum);
  // "{text} (os error {code})", or the bare text without a code.
  std::string message() const;
  // Os { code: 2, message: "No such file or directory" } or Custom { message: "..." }.
  std::string debug() const;
};

class GribError {
 public:
  struct Io {
    IoError error;
  };
  struct Parse {
    std::string text;
  };
  struct Unpack {
    std::string text;
  };
  // A GRIB2 template number without an implementation; `detail` names the kind of template.
  struct UnsupportedTemplate {
    uint16_t template_number;
    std::string detail;
  };
  using Variant = std::variant<Io, Parse, Unpack, UnsupportedTemplate>;

  GribError(Io v) : value_(std::move(v)) {}                    // NOLINT: implicit by design
  GribError(Parse v) : value_(std::move(v)) {}                 // NOLINT
  GribError(Unpack v) : value_(std::move(v)) {}                // NOLINT
  GribError(UnsupportedTemplate v) : value_(std::move(v)) {}   // NOLINT

  static GribError io(IoError e) { return Io{std::move(e)}; }
  static GribError io_errno(int errnum) { return Io{IoError::from_errno(errnum)}; }
  static GribError parse(std::string text) { return Parse{std::move(text)}; }
  static GribError unpack(std::string text) { return Unpack{std::move(text)}; }
  static GribError unsupported_template(uint16_t number, std::string detail) {
    return UnsupportedTemplate{number, std::move(detail)};
  }

  const Variant& value() const { return value_; }
  bool is_io() const { return std::holds_alternative<Io>(value_); }
  bool is_parse() const { return std::holds_alternative<Parse>(value_); }
  bool is_unpack() const { return std::holds_alternative<Unpack>(value_); }
  bool is_unsupported_template() const { return std::holds_alternative<UnsupportedTemplate>(value_); }

  // The check text of Parse and Unpack, the detail of UnsupportedTemplate, the I/O message of Io.
  std::string text() const;

  // "I/O error: {}", "Parse error: {}", "Unpack error: {}", "Unsupported {detail} template: {number}".
  std::string message() const;
  // Io(...), Parse("..."), Unpack("..."), UnsupportedTemplate { template: N, detail: "..." }.
  std::string debug() const;

  friend bool operator==(const GribError& a, const GribError& b) { return a.debug() == b.debug(); }

 private:
  Variant value_;
};

// The decoder's unpack failures, one text each.
inline GribError unpack_error(std::string text) { return GribError::unpack(std::move(text)); }

}  // namespace grib
