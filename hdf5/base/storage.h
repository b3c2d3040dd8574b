// Every byte the HDF5 reader takes from a file comes through here: positioned reads into shared buffers
// (`Storage`, `FileStorage`, `ByteView`) and the bounds-checked little-endian field reader (`ByteCursor`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/io.h"
#include "hdf5/base/result.h"

namespace hdf5 {

// An immutable range of a shared byte buffer. Copies share the buffer; the last view releases it.
class ByteView {
 public:
  ByteView() = default;
  // A range outside the buffer is a programming error and ends the program.
  ByteView(std::shared_ptr<const uint8_t[]> buffer, size_t buffer_len, size_t start, size_t length);

  std::span<const uint8_t> as_slice() const { return {buffer_.get() + start_, length_}; }
  const uint8_t* data() const { return buffer_.get() + start_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  // The first n bytes (n at most size()), sharing the buffer.
  ByteView first(size_t n) const { return ByteView(buffer_, buffer_len_, start_, n); }

 private:
  std::shared_ptr<const uint8_t[]> buffer_;
  size_t buffer_len_ = 0;
  size_t start_ = 0;
  size_t length_ = 0;
};

// The interface through which a file is read; shared by the file handle and every reader. Safe to call
// from any number of threads at once.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // Exactly `length` bytes at `offset`, or an error; every call reads the file again.
  virtual Result<ByteView> read_at(uint64_t offset, uint64_t length) const = 0;
  // The same bytes into `into` (resized to `length`; its capacity is reused), for a caller that reads
  // one buffer's worth after another.
  virtual Result<void> read_into(uint64_t offset, uint64_t length, std::vector<uint8_t>& into) const;
};

// Told of every read a file storage makes, by (offset, length) as the caller asked: what a test counts
// when it checks that an action reads each structure of the file once. Safe from any thread.
class StorageWatch {
 public:
  void record(uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.emplace_back(offset, length);
  }
  std::vector<std::pair<uint64_t, uint64_t>> reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    reads_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

// A file opened read-only, read with positioned reads only. The input is never memory-mapped: a file
// that shrinks while it is read gives an error value, not a signal.
class FileStorage final : public Storage {
 public:
  // Opens `path` read-only and takes its length now; the length is never refreshed.
  static Result<std::shared_ptr<FileStorage>> open(const std::string& path);
  // The same over a descriptor the caller opened read-only.
  static Result<std::shared_ptr<FileStorage>> from_fd(common::Fd fd);

  // The same open file with addresses counted from `base`: the offset at which the HDF5 signature was
  // found. Behind a user block every address stored in the file is relative to the superblock.
  // `watch`, when given, is told of each read of the new storage.
  std::shared_ptr<FileStorage> with_base(uint64_t base, std::shared_ptr<StorageWatch> watch = nullptr) const;

  uint64_t len() const override { return len_; }
  uint64_t base() const { return base_; }
  // How many reads this storage has made (failed ones included): a measure of the work a lookup or a
  // read costs that tests can compare.
  uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

  // Reads `length` bytes at file position base + `offset`. Error offsets name `offset` as the caller
  // gave it; the bytes available are those the file holds after that position.
  Result<ByteView> read_at(uint64_t offset, uint64_t length) const override;
  Result<void> read_into(uint64_t offset, uint64_t length, std::vector<uint8_t>& into) const override;

 private:
  FileStorage(std::shared_ptr<const common::Fd> file, uint64_t len, uint64_t base,
              std::shared_ptr<StorageWatch> watch = nullptr)
      : file_(std::move(file)), len_(len), base_(base), watch_(std::move(watch)) {}
  void count_read(uint64_t offset, uint64_t length) const {
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (watch_) watch_->record(offset, length);
  }

  std::shared_ptr<const common::Fd> file_;
  uint64_t len_ = 0;
  uint64_t base_ = 0;
  const std::shared_ptr<StorageWatch> watch_;
  mutable std::atomic<uint64_t> reads_{0};
};

// A bounds-tested little-endian field reader over borrowed bytes. Error offsets count from the start of
// the cursor's bytes. Owns nothing; lives while its parser runs.
class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(std::span<const uint8_t> data) : data_(data.data()), len_(data.size()) {}
  ByteCursor(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos; }
  size_t len() const { return len_; }
  size_t remaining() const { return pos_ < len_ ? len_ - pos_ : 0; }
  const uint8_t* data() const { return data_; }

  Result<uint8_t> read_u8();
  Result<uint16_t> read_u16();
  Result<uint32_t> read_u32();
  Result<uint64_t> read_u64();
  // An address of `size` bytes (2, 4 or 8), zero-extended: a 4-byte undefined address reads 0xFFFFFFFF.
  Result<uint64_t> read_offset(uint8_t size);
  // A length of `size` bytes (2, 4 or 8), zero-extended.
  Result<uint64_t> read_length(uint8_t size);
  // An unsigned integer of 1 to 8 bytes.
  Result<uint64_t> read_uint(uint32_t width);
  // The next n bytes, borrowed.
  Result<std::span<const uint8_t>> read_bytes(uint64_t n);
  Result<void> skip(uint64_t n);
  // n bytes without their trailing zero bytes, as UTF-8 text; embedded zeros stay.
  Result<std::string> read_fixed_string(uint64_t n);
  // The text before the next zero byte; the cursor moves past the zero.
  Result<std::string> read_cstring();

  // Moves to `start` + `length` unless already there or beyond (bytes left at the end of a body).
  Result<void> advance_to(size_t start, uint64_t length);

 private:
  // Bounds check of a read of n bytes at the current position.
  Result<void> need(uint64_t n) const;

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t pos_ = 0;
};

// `bytes` as text, or InvalidData "invalid UTF-8 string: {}" naming the first bad sequence.
Result<std::string> utf8_text(std::span<const uint8_t> bytes);

}  // namespace hdf5
