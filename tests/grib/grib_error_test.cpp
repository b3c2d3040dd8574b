/*
 * Pins down the two text forms of GribError, the readable message() and the structured debug(),
 * and checks the kind tests and accessors. Errors are made through the factory functions, one
 * table holds the exact strings expected for each, and a second test looks at the stored value
 * behind an error. Changing the wording or punctuation of either form makes these tests fail.
 */
#include "grib/grib_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace grib {
namespace {

struct FormCase {
  GribError error;
  std::string message;
  std::string debug;
};

TEST(GribError, MessageAndDebugForms) {
  // The system's own wording is fetched at run time because it differs between platforms. It is
  // copied into a string since strerror may reuse its buffer on a later call.
  const std::string enoent = std::strerror(ENOENT);
  // The row with the quote, backslash and newline separates the two forms: message() keeps them
  // raw, while debug() writes them as escapes inside its quotes. An I/O error with a code adds
  // "(os error 2)"; one built with std::nullopt shows just its text.
  const FormCase cases[] = {
      {GribError::parse("No valid GRIB1 messages found in input"),
       "Parse error: No valid GRIB1 messages found in input",
       "Parse(\"No valid GRIB1 messages found in input\")"},
      {GribError::parse("Data too short for GRIB1 indicator section"),
       "Parse error: Data too short for GRIB1 indicator section",
       "Parse(\"Data too short for GRIB1 indicator section\")"},
      {GribError::parse("Missing GRIB1 end marker '7777' at offset 12"),
       "Parse error: Missing GRIB1 end marker '7777' at offset 12",
       "Parse(\"Missing GRIB1 end marker '7777' at offset 12\")"},
      {GribError::unpack("BDS required packed-bit count overflows"),
       "Unpack error: BDS required packed-bit count overflows",
       "Unpack(\"BDS required packed-bit count overflows\")"},
      {GribError::unpack("quote \" and \\ and\nline"), "Unpack error: quote \" and \\ and\nline",
       "Unpack(\"quote \\\" and \\\\ and\\nline\")"},
      {GribError::unsupported_template(7, "data representation template"),
       "Unsupported data representation template template: 7",
       "UnsupportedTemplate { template: 7, detail: \"data representation template\" }"},
      {GribError::unsupported_template(0, "grid definition"), "Unsupported grid definition template: 0",
       "UnsupportedTemplate { template: 0, detail: \"grid definition\" }"},
      {GribError::unsupported_template(65535, "x"), "Unsupported x template: 65535",
       "UnsupportedTemplate { template: 65535, detail: \"x\" }"},
      {GribError::io_errno(ENOENT), "I/O error: " + enoent + " (os error 2)",
       "Io(Os { code: 2, message: \"" + enoent + "\" })"},
      {GribError::io(IoError{std::nullopt, "file shrank while reading"}),
       "I/O error: file shrank while reading", "Io(Custom { message: \"file shrank while reading\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(GribError, KindsAndTexts) {
  EXPECT_TRUE(GribError::parse("p").is_parse());
  EXPECT_TRUE(GribError::unpack("u").is_unpack());
  EXPECT_TRUE(GribError::io_errno(EIO).is_io());
  const GribError t = GribError::unsupported_template(42, "grid definition");
  // This must stop the test on failure, since std::get throws when the variant holds another
  // alternative.
  ASSERT_TRUE(t.is_unsupported_template());
  const auto& v = std::get<GribError::UnsupportedTemplate>(t.value());
  EXPECT_EQ(v.template_number, 42);
  // For an unsupported template, text() gives the detail alone, without the number that message()
  // appends.
  EXPECT_EQ(t.text(), "grid definition");
  EXPECT_EQ(GribError::parse("abc").text(), "abc");
  EXPECT_FALSE(GribError::parse("abc").is_unpack());
}

}  // namespace
}  // namespace grib
