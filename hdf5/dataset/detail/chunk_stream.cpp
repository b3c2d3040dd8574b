// A chunk read as a stream: the checking pass, the inflate streams of its shuffle planes and the runs
// produced in the order the planned reads take them.
#include "hdf5/dataset/detail/chunk_stream.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/checked.h"
#include "hdf5/base/checksum.h"
#include "hdf5/chunk_index/chunk_location.h"
#include "hdf5/dataset/detail/stored_bytes.h"
#include "hdf5/filters/inflate_stream.h"
#include "hdf5/filters/registry.h"
#include "hdf5/filters/shuffle.h"

namespace hdf5::detail {

namespace {

// More planes than this (a shuffle by the size of a large compound) are read whole: each plane's stream
// holds the decoder's state and a window of stored bytes.
constexpr uint64_t kMostPlanes = 16;

// Passes through one chunk: each one more inflates it again.
constexpr size_t kMostPasses = 4;

// Stored bytes summed per read by the Fletcher-32 check.
constexpr uint64_t kSumWindow = uint64_t{1} << 20;

// Whether the whole-chunk zlib decoder accepts this header: deflate, a window of at most 32 KiB, no preset
// dictionary, and the check bits that make the pair a multiple of 31.
bool zlib_header_accepted(uint8_t cmf, uint8_t flg) {
  const unsigned header = (static_cast<unsigned>(cmf) << 8) | flg;
  return header % 31 == 0 && (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0;
}

// Decoded bytes passed through the checking pass at a time.
constexpr size_t kPiece = size_t{64} << 10;

// The Fletcher-32 sum of the first `full` decoded bytes, and the sum stored in the 4 after them, from the
// bytes as they leave the inflater, shuffled. The sum is linear in the bytes: sum1 adds each word, sum2
// each word times the number of words from it to the end, both modulo 65535, and a byte weighs 256 as the
// high half of its word, 1 as the low half. Within one plane of an even element size every byte is the
// same half, so a plane's share is two running sums of its bytes, plain and weighted by element. The
// whole-buffer sum folds instead of reducing; both agree unless a residue is 0, where the folded value
// may be 0 or 65535: such a chunk is not streamed.
class DecodedSum {
 public:
  DecodedSum(uint64_t full, uint64_t shuffle, uint64_t plane) : full_(full), E_(shuffle), plane_(plane) {}

  // Inflated bytes [at, at + bytes.size()), within one plane or the tail after the planes.
  void add(uint64_t at, std::span<const uint8_t> bytes) {
    if (E_ == 1) {
      const uint64_t data = at < full_ ? std::min<uint64_t>(bytes.size(), full_ - at) : 0;
      plain_.update(bytes.first(static_cast<size_t>(data)));
      for (size_t i = static_cast<size_t>(data); i < bytes.size(); ++i) stored_byte(at + i, bytes[i]);
      return;
    }
    if (at >= plane_ * E_) {
      for (size_t i = 0; i < bytes.size(); ++i) byte(at + i, bytes[i]);
      return;
    }
    const uint64_t b = at / plane_;
    const uint64_t e0 = at - b * plane_;
    // Elements of this plane whose byte lies in the data: e x E + b < full.
    const uint64_t data_elements = full_ > b ? (full_ - b + E_ - 1) / E_ : 0;
    const uint64_t data = e0 < data_elements ? std::min<uint64_t>(bytes.size(), data_elements - e0) : 0;
    uint64_t s0 = 0, s1 = 0;
    for (size_t i = 0; i < data; ++i) {
      s0 += bytes[i];
      s1 += static_cast<uint64_t>(i) * bytes[i];
    }
    // Element e = e0 + i: the weighted sum by element is s1 + e0 x s0.
    const uint64_t S0 = s0 % kMod;
    const uint64_t S1 = (s1 % kMod + (e0 % kMod) * S0) % kMod;
    const uint64_t high = b % 2 == 0 ? 256 : 1;
    const uint64_t words = (full_ + 1) / 2;
    // Word of byte e x E + b: e x E/2 + b/2; its weight in sum2: words - that.
    const uint64_t lead = (words + kMod - (b / 2) % kMod) % kMod;
    sum1_ = (sum1_ + high * S0) % kMod;
    const uint64_t w = (lead * S0 % kMod + kMod - (E_ / 2 % kMod) * S1 % kMod) % kMod;
    sum2_ = (sum2_ + high * w) % kMod;
    for (size_t i = static_cast<size_t>(data); i < bytes.size(); ++i) stored_byte((e0 + i) * E_ + b, bytes[i]);
  }

  bool matches() const {
    uint32_t computed = 0;
    if (E_ == 1) {
      computed = plain_.value();
    } else {
      if (sum1_ == 0 || sum2_ == 0) return false;
      computed = static_cast<uint32_t>((sum2_ << 16) | sum1_);
    }
    return seen_ == 0x0F && common::load_le32(stored_) == computed;
  }

 private:
  static constexpr uint64_t kMod = 65535;

  // A byte at unshuffled place j, taken one by one: the tail after the planes.
  void byte(uint64_t j, uint8_t x) {
    if (j >= full_) {
      stored_byte(j, x);
      return;
    }
    const uint64_t high = j % 2 == 0 ? 256 : 1;
    const uint64_t words = (full_ + 1) / 2;
    sum1_ = (sum1_ + high * x) % kMod;
    sum2_ = (sum2_ + (words - j / 2) % kMod * high % kMod * x) % kMod;
  }
  void stored_byte(uint64_t j, uint8_t x) {
    if (j < full_ || j >= full_ + 4) return;
    stored_[j - full_] = x;
    seen_ |= 1u << (j - full_);
  }

  uint64_t full_, E_, plane_;
  Fletcher32 plain_;
  uint64_t sum1_ = 0, sum2_ = 0;
  uint8_t stored_[4] = {0, 0, 0, 0};
  unsigned seen_ = 0;
};

// The stored bytes of a small chunk, read once and held by its stream: its passes read them from here, so
// that such a chunk costs one read of the file, as a chunk decoded whole does.
class HeldStored final : public Storage {
 public:
  HeldStored(uint64_t address, std::vector<uint8_t> bytes) : address_(address), bytes_(std::move(bytes)) {}
  uint64_t len() const override { return address_ + bytes_.size(); }
  Result<ByteView> read_at(uint64_t offset, uint64_t length) const override {
    if (!holds(offset, length)) return err(outside());
    std::shared_ptr<uint8_t[]> copy(new uint8_t[length]);
    std::memcpy(copy.get(), bytes_.data() + (offset - address_), length);
    return ByteView(std::move(copy), length, 0, length);
  }
  Result<void> read_into(uint64_t offset, uint64_t length, std::vector<uint8_t>& into) const override {
    if (!holds(offset, length)) return err(outside());
    into.assign(bytes_.begin() + (offset - address_), bytes_.begin() + (offset - address_ + length));
    return {};
  }

 private:
  bool holds(uint64_t offset, uint64_t length) const {
    return offset >= address_ && length <= bytes_.size() && offset - address_ <= bytes_.size() - length;
  }
  static Hdf5Error outside() { return Hdf5Error::InvalidData("read outside a held chunk"); }

  uint64_t address_;
  std::vector<uint8_t> bytes_;
};

// Stored chunks up to this size are read once and held by their stream.
constexpr uint64_t kHeldStored = uint64_t{1} << 20;

}  // namespace

ChunkStream::~ChunkStream() = default;

std::shared_ptr<ChunkStream> ChunkStream::of(const Dataset& dataset, const ChunkLocation& location,
                                             std::vector<ByteRange> runs) {
  const DatasetDescription& d = description(dataset);
  const Hdf5File& file = file_of(dataset);
  if (d.chunk_shape_error || !file.filters || !file.storage) return nullptr;
  const uint64_t element_size = dataset.element_size();
  const auto elements = common::checked_product(std::span<const uint64_t>(d.chunk_dims));
  const auto full = elements ? common::checked_mul(*elements, element_size) : std::nullopt;
  if (!full || *full == 0) return nullptr;
  // Reads that each take a part of the chunk, every one past the one before, but for a few that go back
  // to an earlier part (a band's first row of a staggered variable read again with the next band).
  if (runs.size() < 2) return nullptr;
  uint64_t end = 0;
  size_t passes = 1;
  for (const ByteRange& r : runs) {
    if (r.length == 0 || r.length >= *full || r.offset > *full - r.length) return nullptr;
    if (r.offset < end && ++passes > kMostPasses) return nullptr;
    end = r.offset + r.length;
  }
  // The entries that apply, in pipeline order, must be [Fletcher-32] [shuffle] deflate [Fletcher-32]: the
  // sum over the decoded bytes (netCDF-C's order) or over the stored ones (h5py's), not both.
  const std::span<const FilterDescriptor> filters = filters_of_chunk(d, location, d.chunk_dims);
  std::vector<const FilterDescriptor*> applied;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (!filter_skipped(location.filter_mask, i)) applied.push_back(&filters[i]);
  }
  size_t i = 0;
  auto out = std::shared_ptr<ChunkStream>(new ChunkStream());
  if (i < applied.size() && applied[i]->id == kFilterFletcher32) {
    out->sum_ = Sum::Decoded;
    ++i;
  }
  if (i < applied.size() && applied[i]->id == kFilterShuffle) {
    out->shuffle_ = shuffle_element_size(applied[i]->client_data, static_cast<size_t>(element_size));
    if (out->shuffle_ == 0) out->shuffle_ = 1;
    ++i;
  }
  if (i == applied.size() || applied[i]->id != kFilterDeflate) return nullptr;
  ++i;
  if (i < applied.size() && applied[i]->id == kFilterFletcher32 && out->sum_ == Sum::None) {
    out->sum_ = Sum::Stored;
    ++i;
  }
  if (i != applied.size()) return nullptr;
  for (const FilterDescriptor* f : applied) {
    if (!file.filters->holds_built_in(f->id)) return nullptr;
  }
  if (out->shuffle_ > kMostPlanes || *full % out->shuffle_ != 0) return nullptr;
  // A sum over shuffled decoded bytes is taken plane by plane, which needs each plane's bytes to keep one
  // half of their words.
  if (out->sum_ == Sum::Decoded && out->shuffle_ != 1 && out->shuffle_ % 2 != 0) return nullptr;
  for (const ByteRange& r : runs) {
    if (r.offset % out->shuffle_ != 0 || r.length % out->shuffle_ != 0) return nullptr;
  }
  out->storage_owner_ = file.storage;
  out->storage_ = out->storage_owner_.get();
  out->address_ = location.address;
  out->stored_ = location.size != 0 ? location.size : *full;
  out->full_ = *full;
  out->inflated_ = *full + (out->sum_ == Sum::Decoded ? 4 : 0);
  out->plane_ = out->inflated_ / out->shuffle_;
  out->runs_ = std::move(runs);
  out->passes_ = passes;
  return out;
}

bool ChunkStream::prepare() {
  std::lock_guard<std::mutex> lock(mu_);
  return prepare_locked();
}

bool ChunkStream::prepare_locked() {
  if (state_ != State::Fresh) return state_ == State::Ready;
  state_ = State::Failed;
  // A chunk that is not streamed keeps none of its stored bytes: its reads decode it whole.
  struct Release {
    ChunkStream* s;
    ~Release() {
      if (s->state_ == State::Failed) {
        s->held_.reset();
        s->storage_ = s->storage_owner_.get();
      }
    }
  } release{this};
  const auto stored_end = common::checked_add(address_, stored_);
  if (!stored_end || *stored_end > storage_->len()) return false;
  if (stored_ <= kHeldStored) {
    std::vector<uint8_t> bytes;
    if (!storage_->read_into(address_, stored_, bytes).ok()) return false;
    held_ = std::make_shared<HeldStored>(address_, std::move(bytes));
    storage_ = held_.get();
  }
  uint64_t zlib_end = *stored_end;
  if (sum_ == Sum::Stored) {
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
  DecodedSum sum(full_, shuffle_, plane_);
  std::vector<std::unique_ptr<InflateStream>> planes;
  thread_local common::ByteBuffer piece;
  piece.resize(kPiece);
  // One pass to the end: a stream kept at the start of each plane, the decoded sum taken on the way.
  for (uint64_t p = 0; p < inflated_;) {
    if (p % plane_ == 0 && p / plane_ < shuffle_) planes.push_back(std::make_unique<InflateStream>(whole));
    const uint64_t plane_end = p / plane_ < shuffle_ ? (p / plane_ + 1) * plane_ : inflated_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, std::min(plane_end, inflated_) - p));
    auto got = whole.read(piece.data(), n);
    if (!got.ok() || *got != n) return false;
    if (sum_ == Sum::Decoded) sum.add(p, std::span<const uint8_t>(piece.data(), n));
    p += n;
  }
  // Exactly the chunk's size, then the end of the stream and a trailer that matches.
  auto more = whole.read(piece.data(), 1);
  if (!more.ok() || *more != 0 || !whole.finished()) return false;
  if (sum_ == Sum::Decoded && !sum.matches()) return false;
  if (passes_ > 1) {
    for (const auto& p : planes) origin_.push_back(std::make_unique<InflateStream>(*p));
  }
  planes_ = std::move(planes);
  state_ = State::Ready;
  return true;
}

std::optional<common::ByteBuffer> ChunkStream::produce_locked(const ByteRange& run) {
  if (!prepare_locked() || planes_.empty()) return std::nullopt;
  const uint64_t first = run.offset / shuffle_;
  const uint64_t count = run.length / shuffle_;
  if (first + count > plane_ || run.offset % shuffle_ != 0 || run.length % shuffle_ != 0) return std::nullopt;
  auto fail = [this]() -> std::optional<common::ByteBuffer> {
    state_ = State::Failed;
    planes_.clear();
    origin_.clear();
    ahead_.reset();
    held_.reset();
    storage_ = storage_owner_.get();
    return std::nullopt;
  };
  if (first < at_) {
    // A run behind the stream: the planes start again from the chunk's start, where the checking pass
    // left copies of them, for reads that go through the chunk more than once.
    if (origin_.empty()) return std::nullopt;
    planes_.clear();
    for (const auto& o : origin_) planes_.push_back(std::make_unique<InflateStream>(*o));
    at_ = 0;
  }
  common::ByteBuffer out = std::move(spare_);
  spare_ = common::ByteBuffer();
  out.resize(static_cast<size_t>(run.length));
  for (const auto& plane : planes_) {
    auto passed = plane->read(nullptr, static_cast<size_t>(first - at_));
    if (!passed.ok() || *passed != first - at_) return fail();
  }
  if (shuffle_ == 1) {
    auto got = planes_[0]->read(out.data(), out.size());
    if (!got.ok() || *got != out.size()) return fail();
  } else {
    // The planes advance together a block of elements at a time, unshuffled from a small buffer.
    thread_local common::ByteBuffer planar;
    const uint64_t block = std::max<uint64_t>(1, kPiece / shuffle_);
    planar.resize(static_cast<size_t>(block * shuffle_));
    for (uint64_t e = 0; e < count; e += block) {
      const uint64_t m = std::min(block, count - e);
      for (uint64_t b = 0; b < shuffle_; ++b) {
        auto got = planes_[b]->read(planar.data() + b * m, static_cast<size_t>(m));
        if (!got.ok() || *got != m) return fail();
      }
      unshuffle_into(std::span<const uint8_t>(planar.data(), static_cast<size_t>(m * shuffle_)),
                     static_cast<size_t>(shuffle_), out.data() + e * shuffle_);
    }
  }
  at_ = first + count;
  return out;
}

size_t ChunkStream::planned_index(const ByteRange& run) const {
  for (size_t i = next_run_; i < runs_.size(); ++i) {
    if (runs_[i] == run) return i;
  }
  return runs_.size();
}

void ChunkStream::after_last_locked() {
  // Past the last planned run the planes hold nothing a read will take.
  if (next_run_ >= runs_.size()) {
    planes_.clear();
    origin_.clear();
    held_.reset();
    storage_ = storage_owner_.get();
  }
}

std::optional<common::ByteBuffer> ChunkStream::take(const ByteRange& run) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ahead_ && ahead_->first == run) {
    common::ByteBuffer bytes = std::move(ahead_->second);
    ahead_.reset();
    return bytes;
  }
  if (ahead_) {
    spare_ = std::move(ahead_->second);
    ahead_.reset();
  }
  // A read the plan did not declare is read whole, leaving the stream where the planned reads need it.
  const size_t i = planned_index(run);
  if (i == runs_.size()) return std::nullopt;
  next_run_ = i + 1;
  auto out = produce_locked(run);
  after_last_locked();
  return out;
}

void ChunkStream::give_back(common::ByteBuffer&& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!planes_.empty() && spare_.capacity() < bytes.capacity()) spare_ = std::move(bytes);
}

void ChunkStream::produce_ahead() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ahead_ || next_run_ >= runs_.size()) return;
  const ByteRange run = runs_[next_run_++];
  if (auto bytes = produce_locked(run)) ahead_.emplace(run, std::move(*bytes));
  after_last_locked();
}

}  // namespace hdf5::detail
