/*
 * Feeds stored bytes through one window into ISA-L's inflate state: read() loops over isal_inflate
 * and calls refill() whenever the decoder has used up its input. Progress lives in next_at_, the
 * window and the decoder state together, so the next read() carries on mid-block where the last
 * one stopped.
 */
#include "hdf5/filters/inflate_stream.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace hdf5::detail {

namespace {

// Only a verdict: a stream that fails is read again whole by the filter, whose error the read reports.
Hdf5Error stream_error(int code) {
  return Hdf5Error::DecompressionError(fmt::format("DEFLATE stream failed: code {}", code));
}

constexpr size_t kPassedOver = size_t{64} << 10;

}  // namespace

InflateStream::InflateStream(const Storage& storage, uint64_t begin, uint64_t end, bool check_adler)
    : storage_(&storage), end_(end), next_at_(begin), state_(std::make_unique<inflate_state>()) {
  isal_inflate_init(state_.get());
  // Both modes expect raw DEFLATE at `begin`, so a zlib header has to lie before it.
  state_->crc_flag = check_adler ? ISAL_ZLIB_NO_HDR_VER : ISAL_DEFLATE;
  state_->next_in = nullptr;
  state_->avail_in = 0;
}

InflateStream::~InflateStream() = default;

// Stored bytes the original had loaded but not consumed are read again: with next_at_ 262144 and
// avail_in 100, the copy starts at 262044. The pointers are cleared because they still refer to
// the original's buffers.
InflateStream::InflateStream(const InflateStream& other)
    : storage_(other.storage_),
      end_(other.end_),
      next_at_(other.next_at_ - other.state_->avail_in),
      state_(std::make_unique<inflate_state>(*other.state_)) {
  state_->next_in = nullptr;
  state_->avail_in = 0;
  state_->next_out = nullptr;
  state_->avail_out = 0;
}

uint64_t InflateStream::position() const { return state_->total_out; }

bool InflateStream::finished() const { return state_->block_state == ISAL_BLOCK_FINISH; }

Result<void> InflateStream::refill() {
  const uint64_t length = std::min<uint64_t>(kInputWindow, end_ - next_at_);
  RETURN_IF_ERROR(storage_->read_into(next_at_, length, input_));
  next_at_ += length;
  state_->next_in = input_.data();
  state_->avail_in = static_cast<uint32_t>(length);
  return {};
}

Result<size_t> InflateStream::read(uint8_t* out, size_t n) {
  thread_local std::vector<uint8_t> passed_over(kPassedOver);
  size_t produced = 0;
  int stalls = 0;
  while (produced < n && !finished()) {
    if (state_->avail_in == 0 && next_at_ < end_) RETURN_IF_ERROR(refill());
    // The cap keeps `want` within the 32-bit avail_out, and a skip within the scratch buffer:
    // passing over 150000 bytes takes pieces of at most 65536, 65536 and 18928.
    const size_t want = std::min(n - produced, out ? size_t{1} << 30 : kPassedOver);
    uint8_t* into = out ? out + produced : passed_over.data();
    state_->next_out = into;
    state_->avail_out = static_cast<uint32_t>(want);
    const uint32_t in_before = state_->avail_in;
    const int rc = isal_inflate(state_.get());
    if (rc < 0) return err(stream_error(rc));
    const size_t got = want - state_->avail_out;
    produced += got;
    // Neither output nor input moved: with no stored bytes left the region ends inside the stream; with
    // some, the decoder is refusing them.
    if (got == 0 && state_->avail_in == in_before && !finished()) {
      // With bytes still to load, two stalls in a row are tolerated and the third fails, which
      // keeps the loop from spinning.
      if (next_at_ >= end_ || ++stalls > 2) return err(stream_error(ISAL_END_INPUT));
    } else {
      stalls = 0;
    }
  }
  return produced;
}

}  // namespace hdf5::detail
