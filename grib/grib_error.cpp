/*
 * Renders decoder errors as text and captures operating-system failures as values that own their
 * wording. IoError formats its own half, and GribError's functions visit the variant and wrap that
 * result or the alternative's own text. message() leaves texts raw while debug() passes them
 * through debug_quoted, and equality of GribErrors rests on the debug form.
 */
#include "grib/grib_error.h"

#include <cstring>

#include <fmt/format.h>

#include "grib/float_format.h"

namespace grib {

IoError IoError::from_errno(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU variant: may not use buf
  // The text is copied while buf is still alive, since the returned pointer may lead into it.
  return IoError{errnum, text ? std::string(text) : std::string("Unknown error")};
}

std::string IoError::message() const {
  if (code) return fmt::format("{} (os error {})", text, *code);
  return text;
}

std::string IoError::debug() const {
  if (code) return fmt::format("Os {{ code: {}, message: {} }}", *code, debug_quoted(text));
  return fmt::format("Custom {{ message: {} }}", debug_quoted(text));
}

namespace {
// Merges one lambda per alternative into a single visitor. An alternative added to the variant
// stops the build at each visit below until it gets a lambda.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;
}  // namespace

std::string GribError::text() const {
  return std::visit(Overload{
                        [](const Io& v) { return v.error.message(); },
                        [](const Parse& v) { return v.text; },
                        [](const Unpack& v) { return v.text; },
                        [](const UnsupportedTemplate& v) { return v.detail; },
                    },
                    value_);
}

std::string GribError::message() const {
  return std::visit(
      Overload{
          [](const Io& v) { return fmt::format("I/O error: {}", v.error.message()); },
          [](const Parse& v) { return fmt::format("Parse error: {}", v.text); },
          [](const Unpack& v) { return fmt::format("Unpack error: {}", v.text); },
          [](const UnsupportedTemplate& v) {
            // The kind comes before the number: detail "grid" with number 40 gives "Unsupported
            // grid template: 40".
            return fmt::format("Unsupported {} template: {}", v.detail, v.template_number);
          },
      },
      value_);
}

// operator== compares these strings, so a field left out here would no longer tell two errors
// apart.
std::string GribError::debug() const {
  return std::visit(Overload{
                        [](const Io& v) { return fmt::format("Io({})", v.error.debug()); },
                        [](const Parse& v) { return fmt::format("Parse({})", debug_quoted(v.text)); },
                        [](const Unpack& v) { return fmt::format("Unpack({})", debug_quoted(v.text)); },
                        [](const UnsupportedTemplate& v) {
                          return fmt::format("UnsupportedTemplate {{ template: {}, detail: {} }}",
                                             v.template_number, debug_quoted(v.detail));
                        },
                    },
                    value_);
}

}  // namespace grib
