// InflateStream: one raw DEFLATE stream taken from a region of the file a window of stored bytes at a time,
// which stops at any output position and resumes there, and which copies: what lets a chunk be read in
// the order its reads take it without being decoded or held whole. Intel ISA-L's stateful inflate does the
// decoding: its state holds the last 32 KiB of output itself and no pointer into itself, so a copy of it
// resumes where the original stood once it is given input again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

struct inflate_state;

namespace hdf5::detail {

class InflateStream {
 public:
  // The DEFLATE data of [begin, end) of `storage` (which outlives the stream); `check_adler` also takes
  // the zlib trailer after it and checks the output's Adler-32 against it at the end of the stream.
  InflateStream(const Storage& storage, uint64_t begin, uint64_t end, bool check_adler);
  ~InflateStream();
  // A stream at the same place, with no stored bytes of its own until it is next read.
  InflateStream(const InflateStream& other);
  InflateStream& operator=(const InflateStream&) = delete;

  // The next `n` bytes of output into `out` (nullptr: passed over). Fewer only at the end of the stream. An
  // error where the stored bytes cannot be read, the data is not valid DEFLATE (or its trailer does not
  // match) or the region ends before the stream does; the stream is then of no further use.
  Result<size_t> read(uint8_t* out, size_t n);
  // Bytes of output produced so far.
  uint64_t position() const;
  // The stream's last block (and trailer, when checked) is read.
  bool finished() const;

  // Stored bytes read from the file per refill.
  static constexpr size_t kInputWindow = size_t{256} << 10;

 private:
  Result<void> refill();

  const Storage* storage_;
  uint64_t end_;
  uint64_t next_at_;  // the file offset of the first stored byte not yet handed to the decoder
  std::unique_ptr<inflate_state> state_;
  std::vector<uint8_t> input_;
};

}  // namespace hdf5::detail
