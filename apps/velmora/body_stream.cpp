#include "apps/velmora/body_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "apps/velmora/zlib_loader.h"

namespace velmora {

namespace {

// zlib 1.x's z_stream, as deflateInit_ checks it by size: the library keeps its state behind `state` and
// reads and writes through the four buffer members.
struct ZStream {
  const uint8_t* next_in = nullptr;
  unsigned avail_in = 0;
  unsigned long total_in = 0;
  uint8_t* next_out = nullptr;
  unsigned avail_out = 0;
  unsigned long total_out = 0;
  const char* msg = nullptr;
  void* state = nullptr;
  void* (*zalloc)(void*, unsigned, unsigned) = nullptr;  // null: the library's malloc, as compress2 has it
  void (*zfree)(void*, void*) = nullptr;
  void* opaque = nullptr;
  int data_type = 0;
  unsigned long adler = 0;
  unsigned long reserved = 0;
};

using DeflateInitFn = int (*)(ZStream*, int, const char*, int);
using DeflateFn = int (*)(ZStream*, int);
using DeflateEndFn = int (*)(ZStream*);

constexpr int kNoFlush = 0;
constexpr int kFinish = 4;
constexpr int kOk = 0;
constexpr int kStreamEnd = 1;
constexpr int kMemError = -4;
constexpr int kBufError = -5;
constexpr int kLevel = 9;
// The interface version the stream layout above belongs to; deflateInit_ compares its major number.
constexpr const char* kStreamVersion = "1.2.13";

// Input is handed to deflate at most this much at a time: avail_in is 32 bits wide, and a stream being
// stopped looks at its flag between slices.
constexpr size_t kSlice = size_t{1} << 20;
constexpr size_t kFirstOutput = size_t{1} << 20;

std::string compression_failed(int status) {
  return fmt::format("zlib compression failed ({}); no globe file published", status);
}

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};

}  // namespace

struct BodyStream::Deflate {
  ZStream z;
  DeflateFn deflate = nullptr;
  DeflateEndFn end = nullptr;
  // Grown with realloc, which moves the pages of a large block instead of copying them; only the pages
  // deflate writes are ever touched.
  std::unique_ptr<uint8_t, FreeBytes> out;
  size_t capacity = 0;
  size_t used = 0;  // bytes of `out` deflate has written, as of its last return
};

BodyStream::BodyStream(std::string library) : library_(std::move(library)) {
  void* handle = zlib_library_handle(library_);
  if (handle == nullptr) {
    error_ = "zlib is absent; prevents changing compressed globe bytes with another compressor";
    return;
  }
  // compress2's own functions first, so that a library lacking them fails as zlib_compress would.
  if (zlib_symbol(handle, "compressBound") == nullptr || zlib_symbol(handle, "compress2") == nullptr) {
    error_ = "dlsym failed";
    return;
  }
  auto* init = reinterpret_cast<DeflateInitFn>(zlib_symbol(handle, "deflateInit_"));
  auto* deflate = reinterpret_cast<DeflateFn>(zlib_symbol(handle, "deflate"));
  auto* end = reinterpret_cast<DeflateEndFn>(zlib_symbol(handle, "deflateEnd"));
  if (init == nullptr || deflate == nullptr || end == nullptr) return;  // compress2 at the end

  auto d = std::make_unique<Deflate>();
  d->deflate = deflate;
  d->end = end;
  // deflateInit (level 9) is what compress2 starts with: window 15 bits, memory level 8, default strategy.
  const int status = init(&d->z, kLevel, kStreamVersion, static_cast<int>(sizeof(ZStream)));
  if (status != kOk) {
    error_ = compression_failed(status);
    return;
  }
  deflate_ = std::move(d);
}

BodyStream::~BodyStream() {
  if (deflate_) deflate_->end(&deflate_->z);
}

void BodyStream::fail(std::string text) {
  error_ = std::move(text);
  if (deflate_) {
    deflate_->end(&deflate_->z);
    deflate_.reset();
  }
}

bool BodyStream::grow_output() {
  Deflate& d = *deflate_;
  const size_t capacity = std::max(kFirstOutput, d.capacity * 2);
  auto* grown = static_cast<uint8_t*>(std::realloc(d.out.get(), capacity));
  if (grown == nullptr) {
    fail(compression_failed(kMemError));
    return false;
  }
  (void)d.out.release();
  d.out.reset(grown);
  d.capacity = capacity;
  return true;
}

void BodyStream::run(int flush) {
  for (;;) {
    Deflate& d = *deflate_;
    if (flush == kNoFlush && d.z.avail_in == 0) return;
    if (d.used == d.capacity && !grow_output()) return;
    const size_t room = std::min(d.capacity - d.used, size_t{0xFFFFFFFFu});
    const unsigned before_in = d.z.avail_in;
    d.z.next_out = d.out.get() + d.used;
    d.z.avail_out = static_cast<unsigned>(room);
    const int status = d.deflate(&d.z, flush);
    if (d.z.avail_out > room) {
      fail("zlib returned more bytes than its output capacity");
      return;
    }
    const size_t written = room - d.z.avail_out;
    d.used += written;
    if (flush == kFinish && status == kStreamEnd) return;
    if (status != kOk) {
      fail(compression_failed(status));
      return;
    }
    // Room and input both left, yet nothing moved: deflate can make no progress, as compress2 would report.
    if (written == 0 && d.z.avail_out > 0 && d.z.avail_in == before_in && (flush == kFinish || before_in > 0)) {
      fail(compression_failed(kBufError));
      return;
    }
  }
}

void BodyStream::feed(std::span<const uint8_t> bytes) {
  if (error_) return;
  if (!deflate_) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    return;
  }
  while (!bytes.empty() && !error_) {
    const size_t n = std::min(bytes.size(), kSlice);
    deflate_->z.next_in = bytes.data();
    deflate_->z.avail_in = static_cast<unsigned>(n);
    run(kNoFlush);
    bytes = bytes.subspan(n);
  }
}

common::Result<std::vector<uint8_t>, std::string> BodyStream::finish() {
  if (error_) return common::err(std::move(*error_));
  if (!deflate_) {
    std::vector<uint8_t> body = std::move(held_);
    return zlib_compress_with(library_, body);
  }
  deflate_->z.next_in = nullptr;
  deflate_->z.avail_in = 0;
  run(kFinish);
  if (error_) return common::err(std::move(*error_));
  std::vector<uint8_t> out;
  try {
    out.assign(deflate_->out.get(), deflate_->out.get() + deflate_->used);
  } catch (const std::bad_alloc&) {
    fail(compression_failed(kMemError));
    return common::err(std::move(*error_));
  }
  deflate_->end(&deflate_->z);
  deflate_.reset();
  return out;
}

StreamedBody::StreamedBody(const TapeGrid& grid, std::string library, common::WorkerPool& pool)
    : pool_(pool), rows_(grid.rows), packer_(grid), stream_(std::move(library)) {}

StreamedBody::~StreamedBody() {
  stop_.store(true, std::memory_order_relaxed);
  for (auto& drain : drains_) (void)drain.wait();
}

void StreamedBody::advance(const Part& part) {
  if (stop_.load(std::memory_order_relaxed)) return;
  // A part begins where the last one of its field ended: the handing over keeps them in order.
  if (part.end <= part.first && (open_ || rows_ > 0)) return;
  packer_.pack_rows(part.kind, part.values, part.first, part.end, piece_);
  rows_done_ = part.end;
  open_ = part.end < rows_;
  if (!open_) ++fields_done_;
  std::span<const uint8_t> bytes(piece_);
  while (!bytes.empty()) {
    if (stop_.load(std::memory_order_relaxed)) return;
    const size_t n = std::min(bytes.size(), kSlice);
    stream_.feed(bytes.first(n));
    bytes = bytes.subspan(n);
  }
}

void StreamedBody::drain() {
  for (;;) {
    Part part;
    {
      const std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        draining_ = false;
        return;
      }
      part = std::move(waiting_.front());
      waiting_.pop_front();
    }
    advance(part);
  }
}

void StreamedBody::hand_over(Part part) {
  bool start_drain = false;
  {
    const std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(part));
    start_drain = !draining_;
    draining_ = true;
  }
  if (!start_drain) return;
  drains_.push_back(pool_.submit([this]() -> common::Result<void, common::WorkItemFault> {
    drain();
    return {};
  }));
}

void StreamedBody::start(const std::vector<VizarField>& fields) {
  for (const VizarField& f : fields) hand_over(Part{f.kind, f.values->data(), 0, rows_, {}});
}

void StreamedBody::add_rows(const FieldSpec& kind, const double* field, uint64_t end) {
  const uint64_t first = handed_rows_;
  if (end <= first && rows_ > 0) return;
  const std::span<const double> band = packer_.band_rows(field, first, end);
  Part part{kind, nullptr, first, end, std::vector<double>(band.begin(), band.end())};
  part.values = part.copy.data();
  handed_rows_ = end < rows_ ? end : 0;
  hand_over(std::move(part));
}

common::Result<std::vector<uint8_t>, std::string> StreamedBody::finish(const std::vector<VizarField>& fields) {
  for (auto& drain : drains_) {
    auto done = drain.wait();
    if (!done.ok()) return common::err(std::move(done).error().text);
  }
  drains_.clear();
  for (size_t i = fields_done_; i < fields.size(); ++i) {
    const uint64_t first = open_ ? rows_done_ : 0;
    advance(Part{fields[i].kind, packer_.band_rows(fields[i].values->data(), first, rows_).data(), first, rows_, {}});
  }
  return stream_.finish();
}

}  // namespace velmora
