// The operating system's error text in the form users of these tools see: "{text} (os error {errno})".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace common {

// Text of an errno value as the C library gives it, without a path.
inline std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text ? text : "Unknown error");
  out += " (os error ";
  out += std::to_string(errnum);
  out += ')';
  return out;
}

inline std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace common
