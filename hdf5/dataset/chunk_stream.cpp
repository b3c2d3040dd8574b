#include "hdf5/dataset/chunk_stream.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/checked.h"
#include "hdf5/base/checksum.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/dataset/read_chunk.h"
#include "hdf5/filters/inflate_stream.h"
#include "hdf5/filters/registry.h"
#include "hdf5/filters/shuffle.h"

namespace hdf5::detail {

namespace {

// More planes than this (a shuffle by the size of a large compound) are read whole: each plane's stream
// holds the decoder's state and a window of stored bytes.
constexpr uint64_t kMostPlanes = 16;

// Stored bytes summed per read by the Fletcher-32 check.
constexpr uint64_t kSumWindow = uint64_t{1} << 20;

// Whether the whole-chunk zlib decoder accepts this header: deflate, a window of at most 32 KiB, no preset
// dictionary, and the check bits that make the pair a multiple of 31.
bool zlib_header_accepted(uint8_t cmf, uint8_t flg) {
  const unsigned header = (static_cast<unsigned>(cmf) << 8) | flg;
  return header % 31 == 0 && (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0;
}

}  // namespace

ChunkStream::~ChunkStream() = default;

std::shared_ptr<ChunkStream> ChunkStream::of(const Dataset& d, const ChunkLocation& location,
                                             std::vector<ByteRange> runs) {
  if (d.chunk_shape_error || !d.filters || !d.file || !d.file->storage) return nullptr;
  const auto elements = common::checked_product(std::span<const uint64_t>(d.chunk_dims));
  const auto full = elements ? common::checked_mul(*elements, d.element_size()) : std::nullopt;
  if (!full || *full == 0) return nullptr;
  // Reads that each take a part of the chunk, every one past the one before.
  if (runs.size() < 2) return nullptr;
  uint64_t end = 0;
  for (const ByteRange& r : runs) {
    if (r.length == 0 || r.offset < end || r.length >= *full || r.offset > *full - r.length) return nullptr;
    end = r.offset + r.length;
  }
  // The entries that apply, in pipeline order, must be [shuffle] deflate [Fletcher-32].
  const std::span<const FilterDescriptor> filters = filters_of_chunk(d, location, d.chunk_dims);
  std::vector<const FilterDescriptor*> applied;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (!filter_skipped(location.filter_mask, i)) applied.push_back(&filters[i]);
  }
  size_t i = 0;
  auto out = std::shared_ptr<ChunkStream>(new ChunkStream());
  if (i < applied.size() && applied[i]->id == kFilterShuffle) {
    out->shuffle_ = shuffle_element_size(applied[i]->client_data, static_cast<size_t>(d.element_size()));
    if (out->shuffle_ == 0) out->shuffle_ = 1;
    ++i;
  }
  if (i == applied.size() || applied[i]->id != kFilterDeflate) return nullptr;
  ++i;
  if (i < applied.size() && applied[i]->id == kFilterFletcher32) {
    out->fletcher_ = true;
    ++i;
  }
  if (i != applied.size()) return nullptr;
  for (const FilterDescriptor* f : applied) {
    if (!d.filters->holds_built_in(f->id)) return nullptr;
  }
  if (out->shuffle_ > kMostPlanes || *full % out->shuffle_ != 0) return nullptr;
  for (const ByteRange& r : runs) {
    if (r.offset % out->shuffle_ != 0 || r.length % out->shuffle_ != 0) return nullptr;
  }
  out->storage_owner_ = d.file->storage;
  out->storage_ = out->storage_owner_.get();
  out->address_ = location.address;
  out->stored_ = location.size != 0 ? location.size : *full;
  out->full_ = *full;
  out->runs_ = std::move(runs);
  return out;
}

bool ChunkStream::prepare() {
  std::lock_guard<std::mutex> lock(mu_);
  return prepare_locked();
}

bool ChunkStream::prepare_locked() {
  if (state_ != State::Fresh) return state_ == State::Ready;
  state_ = State::Failed;
  const auto stored_end = common::checked_add(address_, stored_);
  if (!stored_end || *stored_end > storage_->len()) return false;
  uint64_t zlib_end = *stored_end;
  if (fletcher_) {
    if (stored_ <= 3) return false;
    zlib_end -= 4;
    Fletcher32 sum;
    std::vector<uint8_t> window;
    for (uint64_t at = address_; at < zlib_end;) {
      const uint64_t n = std::min(kSumWindow, zlib_end - at);
      if (!storage_->read_into(at, n, window).ok()) return false;
      sum.update(window);
      at += n;
    }
    if (!storage_->read_into(zlib_end, 4, window).ok()) return false;
    if (common::load_le32(window.data()) != sum.value()) return false;
  }
  // The whole-chunk decoder refuses a zlib stream shorter than its header and trailer.
  if (zlib_end - address_ < 6) return false;
  std::vector<uint8_t> header;
  if (!storage_->read_into(address_, 2, header).ok() || !zlib_header_accepted(header[0], header[1])) return false;

  InflateStream whole(*storage_, address_ + 2, zlib_end, true);
  const uint64_t plane = full_ / shuffle_;
  std::vector<std::unique_ptr<InflateStream>> planes;
  for (uint64_t b = 0; b < shuffle_; ++b) {
    planes.push_back(std::make_unique<InflateStream>(whole));
    auto got = whole.read(nullptr, static_cast<size_t>(plane));
    if (!got.ok() || *got != plane) return false;
  }
  // Exactly the chunk's size, then the end of the stream and a trailer that matches.
  auto more = whole.read(nullptr, 1);
  if (!more.ok() || *more != 0 || !whole.finished()) return false;
  planes_ = std::move(planes);
  state_ = State::Ready;
  return true;
}

std::optional<common::ByteBuffer> ChunkStream::produce_locked(const ByteRange& run) {
  if (!prepare_locked()) return std::nullopt;
  const uint64_t first = run.offset / shuffle_;
  const uint64_t count = run.length / shuffle_;
  if (first < at_) return std::nullopt;
  auto fail = [this]() -> std::optional<common::ByteBuffer> {
    state_ = State::Failed;
    planes_.clear();
    ahead_.reset();
    return std::nullopt;
  };
  common::ByteBuffer out(static_cast<size_t>(run.length));
  if (shuffle_ == 1) {
    auto passed = planes_[0]->read(nullptr, static_cast<size_t>(first - at_));
    if (!passed.ok() || *passed != first - at_) return fail();
    auto got = planes_[0]->read(out.data(), out.size());
    if (!got.ok() || *got != out.size()) return fail();
  } else {
    thread_local common::ByteBuffer planar;
    planar.resize(out.size());
    for (uint64_t b = 0; b < shuffle_; ++b) {
      auto passed = planes_[b]->read(nullptr, static_cast<size_t>(first - at_));
      if (!passed.ok() || *passed != first - at_) return fail();
      auto got = planes_[b]->read(planar.data() + b * count, static_cast<size_t>(count));
      if (!got.ok() || *got != count) return fail();
    }
    unshuffle_into(std::span<const uint8_t>(planar.data(), planar.size()), static_cast<size_t>(shuffle_), out.data());
  }
  at_ = first + count;
  // Past the last planned run the planes hold nothing a read will take.
  if (!runs_.empty() && run.offset + run.length >= runs_.back().offset + runs_.back().length) planes_.clear();
  return out;
}

std::optional<common::ByteBuffer> ChunkStream::take(const ByteRange& run) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ahead_ && ahead_->first == run) {
    common::ByteBuffer bytes = std::move(ahead_->second);
    ahead_.reset();
    return bytes;
  }
  ahead_.reset();
  while (next_run_ < runs_.size() && runs_[next_run_].offset < run.offset + run.length) ++next_run_;
  if (state_ == State::Ready && planes_.empty()) return std::nullopt;
  return produce_locked(run);
}

void ChunkStream::produce_ahead() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ahead_ || next_run_ >= runs_.size()) return;
  if (state_ == State::Ready && planes_.empty()) return;
  const ByteRange run = runs_[next_run_++];
  if (auto bytes = produce_locked(run)) ahead_.emplace(run, std::move(*bytes));
}

}  // namespace hdf5::detail
