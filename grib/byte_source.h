// Where a scan of GRIB messages takes its bytes from: the whole input in memory, or a file read by
// position. Both editions scan through it, so each walks its messages once, in one piece of code, for a
// whole-input parse and for a reader of one message at a time alike (grib1.h's Grib1Scanner, grib2.h's
// next_grib2_message), and both give the same texts.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "grib/grib_error.h"

namespace grib {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // The `len` bytes at `offset` (offset + len <= size()), valid until the next call; a failure to read
  // them is an I/O error.
  virtual common::Result<std::span<const uint8_t>, GribError> read(uint64_t offset, uint64_t len) = 0;
};

// The whole input in memory: every read is a view into it.
class WholeBytes final : public ByteSource {
 public:
  explicit WholeBytes(std::span<const uint8_t> data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  common::Result<std::span<const uint8_t>, GribError> read(uint64_t offset, uint64_t len) override {
    return data_.subspan(offset, len);
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace grib
