// Calendar arithmetic on the proleptic Gregorian calendar, shared by the programs that turn dates into
// instants.
#pragma once

#include <cstdint>

namespace common {

// Days from 1970-01-01 to the given date (negative before it); month 1-12, day 1-31.
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (static_cast<int64_t>(m) + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(d) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace common
