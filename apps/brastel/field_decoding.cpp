#include "apps/brastel/field_decoding.h"

#include "apps/brastel/slab_masking.h"
#include "common/huge_pages.h"
#include "grib/grib1.h"
#include "grib/grib2.h"

namespace brastel {

// The value buffer serves every field its thread decodes, and its first growth is what touches it:
// reserved here for the grid's points and hinted for huge pages before the unpacker writes to it, with one
// huge page to spare so that the hint reaches the end. Only the small pages before the first huge one (at
// most 2 MiB) are faulted in before the unpacker's own checks; the rest stays address space until it
// writes. Nothing is reserved for a grid beyond the decoder's bound `max_points`. A small grid's buffer is
// reserved as it is: a few pages fault in for less than the spare huge page and its prefault would cost.
void prepare_values(std::vector<double>& values, uint64_t points, uint64_t max_points) {
  constexpr uint64_t kSmallPoints = (uint64_t{64} << 10) / sizeof(double);
  if (points <= values.capacity() || points > max_points) return;
  values.clear();
  if (points <= kSmallPoints) {
    values.reserve(static_cast<size_t>(points));
    return;
  }
  values.reserve(static_cast<size_t>(points) + common::HugePageAllocator<double>::kHuge / sizeof(double));
  common::advise_huge_pages(values);
  common::prefault_unaligned_head(values);
}

uint64_t field_points(const grib::Grib2FieldView& field) { return field.grid.number_of_points; }

uint64_t field_points(const grib::Grib1MessageView& message) {
  return message.gds ? message.gds->grid.point_count() : 0;
}

namespace {

// Values turned into their slab as they are decoded, a block at a time, so that no buffer of the whole
// field at full width is written and read again.
class SlabSink final : public grib::ValueSink {
 public:
  SlabSink(Slab& slab, uint64_t points) : slab_(slab), points_(points) {}
  void take(const double* values, size_t n) override {
    // Made at the first block, so a field the decoder leaves to the buffer path costs no slab; the
    // decoders hand over exactly the values it is sized for.
    if (at_ == 0) slab_ = Slab(static_cast<size_t>(points_));
    masked_ += masked_to_f32(values, n, slab_.data() + at_);
    at_ += n;
  }
  uint64_t masked() const { return masked_; }

 private:
  Slab& slab_;
  uint64_t points_;
  size_t at_ = 0;
  uint64_t masked_ = 0;
};

// Decodes through `blocks(sink)` into a slab of `points` values: true when the decoder took the field
// (values or failure are in `out`), false when it leaves the field to the buffer path.
template <typename Blocks>
bool decode_to_slab(uint64_t points, DecodedField& out, Blocks&& blocks) {
  Slab slab;
  SlabSink sink(slab, points);
  auto taken = blocks(sink);
  if (!taken.ok()) {
    out.failure = taken.error().debug();
    return true;
  }
  if (!*taken) return false;
  out.value_count = points;
  out.masked = sink.masked();
  out.slab = std::move(slab);
  return true;
}

// What differs between the editions in decoding a field: the decoder's bound on its points, the values a
// block-by-block decode would give (0 when the field is not of that kind: a bitmap, or packed values that
// are not one per point), and the two ways of unpacking it.
template <typename Field>
struct EditionDecoding;

template <>
struct EditionDecoding<grib::Grib2FieldView> {
  static constexpr uint64_t kMaxPoints = grib::kGrib2MaxPoints;
  static uint64_t block_values(const grib::Grib2FieldView& field) {
    const uint64_t values = field.packing.number_of_values;
    return !field.bitmap && values == field.grid.number_of_points ? values : 0;
  }
  static common::Result<bool, grib::GribError> unpack_blocks(const grib::Grib2FieldView& field, DecodeScratch& scratch,
                                                             grib::ValueSink& sink) {
    return scratch.unpacker.unpack_blocks(field, sink);
  }
  static common::Result<void, grib::GribError> unpack(const grib::Grib2FieldView& field, DecodeScratch& scratch) {
    return scratch.unpacker.unpack(field, scratch.values);
  }
};

template <>
struct EditionDecoding<grib::Grib1MessageView> {
  static constexpr uint64_t kMaxPoints = grib::kGrib1MaxPoints;
  static uint64_t block_values(const grib::Grib1MessageView& message) {
    return message.bms ? 0 : field_points(message);
  }
  static common::Result<bool, grib::GribError> unpack_blocks(const grib::Grib1MessageView& message, DecodeScratch&,
                                                             grib::ValueSink& sink) {
    return grib::unpack_grib1_blocks(message, sink);
  }
  static common::Result<void, grib::GribError> unpack(const grib::Grib1MessageView& message, DecodeScratch& scratch) {
    return grib::unpack_grib1(message, scratch.values);
  }
};

}  // namespace

template <typename Field>
void decode_field(const Field& field, DecodeScratch& scratch, DecodedField& out) {
  using Decoding = EditionDecoding<Field>;
  // A field with one packed value per point and no bitmap: its slab is all it needs.
  const uint64_t values = Decoding::block_values(field);
  if (values != 0 && values <= Decoding::kMaxPoints &&
      decode_to_slab(values, out, [&](SlabSink& sink) { return Decoding::unpack_blocks(field, scratch, sink); })) {
    return;
  }
  prepare_values(scratch.values, field_points(field), Decoding::kMaxPoints);
  auto unpacked = Decoding::unpack(field, scratch);
  if (!unpacked.ok()) {
    out.failure = unpacked.error().debug();
    return;
  }
  out.value_count = scratch.values.size();
  out.slab = masked_slab(scratch.values, out.masked);
}

template void decode_field(const grib::Grib2FieldView&, DecodeScratch&, DecodedField&);
template void decode_field(const grib::Grib1MessageView&, DecodeScratch&, DecodedField&);

// Spare message buffers are kept to a part of the window's bytes.
FieldDecoder::FieldDecoder(const DecodeSettings& settings) : settings_(settings), bytes_(settings.window_bytes / 2) {
  workers_ = settings.pool ? settings.pool->size() : common::available_processors();
}

common::WorkerPool& FieldDecoder::pool() {
  if (!pool_) pool_ = settings_.pool ? settings_.pool : &common::WorkerPool::shared();
  return *pool_;
}

std::unique_ptr<DecodeScratch> FieldDecoder::take_scratch() {
  {
    std::lock_guard lock(scratch_mutex_);
    if (!scratch_.empty()) {
      auto s = std::move(scratch_.back());
      scratch_.pop_back();
      return s;
    }
  }
  return std::make_unique<DecodeScratch>();
}

void FieldDecoder::put_back_scratch(std::unique_ptr<DecodeScratch> scratch) {
  std::lock_guard lock(scratch_mutex_);
  scratch_.push_back(std::move(scratch));
}

}  // namespace brastel
