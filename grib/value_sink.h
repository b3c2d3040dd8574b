// Where a decoder of either edition can hand a field's values in point order, a block at a time, so that a
// caller keeping them in another form needs no buffer for the whole field at full width.
#pragma once

#include <cstddef>

namespace grib {

class ValueSink {
 public:
  // values[0, n), the next n values of the field; n is at most a few thousand.
  virtual void take(const double* values, size_t n) = 0;

 protected:
  ~ValueSink() = default;
};

}  // namespace grib
