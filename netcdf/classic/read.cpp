#include "netcdf/classic/read.h"

#include <emmintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>

#include "common/bytes.h"
#include "common/checked.h"
#include "netcdf/classic/header.h"
#include "netcdf/base/huge_pages.h"

namespace netcdf::classic {

using common::checked_add;
using common::checked_mul;
using common::err;
using common::Result;

namespace {

NcError capacity_error(std::string_view label) {
  return NcError::InvalidData(fmt::format("{} exceeds u64 capacity", label));
}

NcError invalid(std::string text) { return NcError::InvalidData(std::move(text)); }

}  // namespace

Result<ResolvedClassicSelection, NcError> resolve_classic_selection(const NcVariable& variable,
                                                                    const Selection& selection, uint64_t numrecs) {
  std::vector<uint64_t> lengths;
  lengths.reserve(variable.dimensions.size());
  for (const auto& d : variable.dimensions) lengths.push_back(d.len);
  if (variable.is_record && !lengths.empty()) lengths[0] = numrecs;

  using Fault = common::SelectionFault;
  auto resolved = common::resolve_axes(selection, lengths);
  if (!resolved) {
    const Fault& f = resolved.error();
    if (f.kind == Fault::Kind::RankMismatch) {
      return err(invalid(fmt::format("selection has {} dimensions but variable '{}' has {}", f.position,
                                     variable.name, f.length)));
    }
    // The count is checked axis by axis: an overflow before the faulty axis is what this read meets.
    if (f.count_overflowed_before) return err(invalid("classic slice result element count exceeds platform usize"));
    if (f.kind == Fault::Kind::ZeroStep) return err(invalid("slice step cannot be 0"));
    if (f.kind == Fault::Kind::StartOutOfBounds) {
      return err(invalid(fmt::format("slice start {} out of bounds for dimension {} (size {})", f.position, f.axis,
                                     f.length)));
    }
    return err(invalid(
        fmt::format("index {} out of bounds for dimension {} (size {})", f.position, f.axis, f.length)));
  }
  if (!resolved->element_count) return err(invalid("classic slice result element count exceeds platform usize"));
  ResolvedClassicSelection out;
  out.axes.reserve(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    const common::ResolvedAxisRange& r = resolved->axes[i];
    ResolvedClassicAxis a;
    a.is_slice = r.is_slice;
    a.start = r.start;
    if (r.is_slice) {
      a.step = r.step;
      a.count = r.count;
      a.full = r.full(lengths[i]);
    }
    out.axes.push_back(a);
  }
  out.element_count = *resolved->element_count;
  out.shape = classic_result_shape(out.axes);
  return out;
}

std::vector<uint64_t> classic_result_shape(const std::vector<ResolvedClassicAxis>& axes) {
  std::vector<uint64_t> shape;
  for (const auto& a : axes) {
    if (a.is_slice) shape.push_back(a.count);
  }
  return shape;
}

Result<std::vector<uint64_t>, NcError> classic_strides(const std::vector<uint64_t>& lengths) {
  std::vector<uint64_t> strides(lengths.size(), 1);
  for (size_t i = lengths.size(); i-- > 1;) {
    auto s = checked_mul(strides[i], lengths[i]);
    if (!s) return err(capacity_error("classic slice stride"));
    strides[i - 1] = *s;
  }
  return strides;
}

Result<ClassicBlockPlan, NcError> plan_contiguous_blocks(const std::vector<uint64_t>& lengths,
                                                         const std::vector<ResolvedClassicAxis>& axes,
                                                         uint64_t element_size) {
  ClassicBlockPlan plan;
  ASSIGN_OR_RETURN(plan.strides, classic_strides(lengths));
  plan.axes = axes;
  plan.element_size = element_size;
  size_t outer = axes.size();
  while (outer > 0 && axes[outer - 1].is_slice && axes[outer - 1].full) --outer;
  plan.outer_axes = outer;
  uint64_t block = 1;
  for (size_t i = outer; i < lengths.size(); ++i) {
    auto b = checked_mul(block, lengths[i]);
    if (!b) return err(capacity_error("classic slice contiguous block element count"));
    block = *b;
  }
  plan.block_elements = block;
  auto bytes = checked_mul(block, element_size);
  if (!bytes) return err(capacity_error("classic slice contiguous block size in bytes"));
  plan.block_bytes = *bytes;
  return plan;
}

namespace {

// Big-endian elements of one stored type read as f64 values. A random-access iterator, so that one
// vector insert sizes the output once and constructs every value straight from the file bytes: no
// zero-fill pass over the output and no temporary buffer.
template <typename T>
class BigEndianF64 {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = double;
  using difference_type = std::ptrdiff_t;
  using pointer = const double*;
  using reference = double;

  BigEndianF64() = default;
  explicit BigEndianF64(const uint8_t* p) : p_(p) {}

  double operator*() const {
    if constexpr (sizeof(T) == 1) {
      return static_cast<double>(std::bit_cast<T>(*p_));
    } else if constexpr (sizeof(T) == 2) {
      return static_cast<double>(std::bit_cast<T>(common::load_be16(p_)));
    } else if constexpr (sizeof(T) == 4) {
      return static_cast<double>(std::bit_cast<T>(common::load_be32(p_)));
    } else {
      return static_cast<double>(std::bit_cast<T>(common::load_be64(p_)));
    }
  }
  double operator[](difference_type i) const { return *(*this + i); }
  BigEndianF64& operator++() {
    p_ += sizeof(T);
    return *this;
  }
  BigEndianF64 operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  BigEndianF64& operator--() {
    p_ -= sizeof(T);
    return *this;
  }
  BigEndianF64 operator--(int) {
    auto t = *this;
    --*this;
    return t;
  }
  BigEndianF64& operator+=(difference_type n) {
    p_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  BigEndianF64& operator-=(difference_type n) {
    p_ -= n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  friend BigEndianF64 operator+(BigEndianF64 a, difference_type n) { return a += n; }
  friend BigEndianF64 operator+(difference_type n, BigEndianF64 a) { return a += n; }
  friend BigEndianF64 operator-(BigEndianF64 a, difference_type n) { return a -= n; }
  friend difference_type operator-(const BigEndianF64& a, const BigEndianF64& b) {
    return (a.p_ - b.p_) / static_cast<difference_type>(sizeof(T));
  }
  friend auto operator<=>(const BigEndianF64&, const BigEndianF64&) = default;

 private:
  const uint8_t* p_ = nullptr;
};

template <typename T>
void decode_block(const uint8_t* src, uint64_t n, std::vector<double>& out) {
  const BigEndianF64<T> first(src);
  out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
}

// 32-bit floats, the common case of WRF tapes, four at a time: the bytes of each lane swapped with SSE2
// shifts and word shuffles, widened in pairs (the same conversion as the scalar one, NaN payloads
// included), staged in a small buffer and appended from there.
template <>
void decode_block<float>(const uint8_t* src, uint64_t n, std::vector<double>& out) {
  constexpr uint64_t kChunk = 512;
  alignas(16) double staged[kChunk];
  while (n > 0) {
    const uint64_t m = std::min(n, kChunk);
    uint64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
      x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
      x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
      const __m128 f = _mm_castsi128_ps(x);
      _mm_store_pd(staged + i, _mm_cvtps_pd(f));
      _mm_store_pd(staged + i + 2, _mm_cvtps_pd(_mm_movehl_ps(f, f)));
    }
    for (; i < m; ++i) staged[i] = static_cast<double>(std::bit_cast<float>(common::load_be32(src + 4 * i)));
    out.insert(out.end(), staged, staged + m);
    src += 4 * m;
    n -= m;
  }
}

using DecodeFn = void (*)(const uint8_t*, uint64_t, std::vector<double>&);

DecodeFn decoder_for(NcType::Kind k) {
  switch (k) {
    case NcType::Kind::Byte: return decode_block<int8_t>;
    case NcType::Kind::UByte: return decode_block<uint8_t>;
    case NcType::Kind::Short: return decode_block<int16_t>;
    case NcType::Kind::UShort: return decode_block<uint16_t>;
    case NcType::Kind::Int: return decode_block<int32_t>;
    case NcType::Kind::UInt: return decode_block<uint32_t>;
    case NcType::Kind::Float: return decode_block<float>;
    case NcType::Kind::Double: return decode_block<double>;
    case NcType::Kind::Int64: return decode_block<int64_t>;
    case NcType::Kind::UInt64: return decode_block<uint64_t>;
    default: return nullptr;
  }
}

struct SlabReader {
  const FileBytes* file;  // null when there are no bytes at all
  uint64_t file_len;
  std::string_view name;
  DecodeFn decode;
};

// File bytes read ahead of the decoder: one positioned read fills it, and the blocks that follow
// (nearby blocks of a strided selection, the pieces of a large block) are decoded from it.
// The buffer is only as large as the largest read so far and is never cleared: a small file or a small
// selection touches a few bytes, not a whole piece, and every byte decoded has been read first.
struct ReadWindow {
  uint64_t begin = 0;
  uint64_t end = 0;
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t capacity = 0;
};

// A large block comes in a piece of this size at a time; a small block brings at least kReadAhead bytes
// with it, since the next block of a selection is usually close by.
constexpr uint64_t kPiece = uint64_t{256} << 10;
constexpr uint64_t kReadAhead = uint64_t{64} << 10;

// Decodes the block of `plan.block_elements` values at byte `start`, already checked to lie in the file.
Result<void, NcError> decode_range(const SlabReader& r, uint64_t start, const ClassicBlockPlan& plan,
                                   ReadWindow& window, std::vector<double>& out) {
  const uint64_t size = plan.element_size;
  uint64_t elements = plan.block_elements;
  while (elements > 0) {
    if (start < window.begin || start >= window.end || window.end - start < size) {
      const uint64_t want = std::min({std::max(elements * size, kReadAhead), kPiece, r.file_len - start});
      if (window.capacity < want) {
        window.bytes = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(want));
        window.capacity = want;
      }
      RETURN_IF_ERROR(r.file->read_at(start, window.bytes.get(), static_cast<size_t>(want)));
      window.begin = start;
      window.end = start + want;
    }
    const uint64_t n = std::min(elements, (window.end - start) / size);
    r.decode(window.bytes.get() + (start - window.begin), n, out);
    start += n * size;
    elements -= n;
  }
  return {};
}

// Reads the blocks of one slab, starting at byte `base`, appending their values to `out`. The leading
// outer axes are walked as an odometer (rightmost fastest), each block read whole. Without `out` only the
// places of the blocks are checked, as the read would check them.
Result<void, NcError> read_classic_slab(const SlabReader& r, uint64_t base, const ClassicBlockPlan& plan,
                                        std::vector<double>* out) {
  const size_t n = plan.outer_axes;
  for (size_t i = 0; i < n; ++i) {
    if (plan.axes[i].is_slice && plan.axes[i].count == 0) return {};
  }
  std::vector<uint64_t> counter(n, 0);
  std::vector<uint64_t> partial(n + 1, 0);  // element offset contributed by the axes before each one
  ReadWindow window;

  const auto fill_from = [&](size_t from) -> Result<void, NcError> {
    for (size_t k = from; k < n; ++k) {
      const ResolvedClassicAxis& a = plan.axes[k];
      uint64_t coord = a.start;
      if (a.is_slice) {
        auto m = checked_mul(counter[k], a.step);
        if (!m) return err(capacity_error("classic slice coordinate"));
        auto c = checked_add(a.start, *m);
        if (!c) return err(invalid("classic slice coordinate exceeds u64"));
        coord = *c;
      }
      auto t = checked_mul(coord, plan.strides[k]);
      if (!t) return err(capacity_error("classic slice logical element offset"));
      auto o = checked_add(partial[k], *t);
      if (!o) return err(invalid("classic slice logical element offset exceeds u64"));
      partial[k + 1] = *o;
    }
    return {};
  };

  RETURN_IF_ERROR(fill_from(0));
  for (;;) {
    auto pos = checked_mul(partial[n], plan.element_size);
    if (!pos) return err(capacity_error("classic slice element byte offset"));
    auto start = checked_add(*pos, base);
    if (!start) return err(invalid("classic slice byte offset exceeds platform usize"));
    auto end = checked_add(*start, plan.block_bytes);
    if (!end) return err(invalid("classic slice byte range exceeds platform usize"));
    if (*end > r.file_len) return err(invalid(fmt::format("variable '{}' slice data extends beyond file", r.name)));
    if (out != nullptr) RETURN_IF_ERROR(decode_range(r, *start, plan, window, *out));

    size_t k = n;
    while (k > 0) {
      const ResolvedClassicAxis& a = plan.axes[k - 1];
      if (a.is_slice && counter[k - 1] + 1 < a.count) {
        ++counter[k - 1];
        RETURN_IF_ERROR(fill_from(k - 1));
        break;
      }
      if (a.is_slice) counter[k - 1] = 0;
      --k;
    }
    if (k == 0) return {};
  }
}

}  // namespace

namespace {

// The read of append_classic_variable_f64; without `values` it checks what the read would check and
// decodes nothing.
Result<std::vector<uint64_t>, NcError> walk_classic_variable(const ClassicFile& file, const NcVariable& var,
                                                             const Selection& selection,
                                                             std::vector<double>* values) {
  const DecodeFn decode = decoder_for(var.dtype.kind());
  if (!decode) {
    return err(NcError::TypeMismatch("numeric type", var.dtype.debug()));
  }
  const uint64_t size = var.dtype.size();
  ASSIGN_OR_RETURN(ResolvedClassicSelection sel,
                   resolve_classic_selection(var, selection, var.is_record ? file.numrecs : 0));
  const SlabReader reader{file.data.get(), file.data ? file.data->size() : 0, var.name, decode};
  // Every selected element occupies its own bytes of the file, so the file bounds what is worth reserving
  // even when the header declares more.
  const auto reserve = [&](uint64_t n) {
    if (values == nullptr) return;
    const uint64_t want = values->size() + std::min(n, reader.file_len / size);
    if (want > values->capacity()) {
      values->reserve(static_cast<size_t>(want));
      advise_huge_pages(*values);
    }
  };

  if (var.is_record) {
    ASSIGN_OR_RETURN(uint64_t rec_stride, file.record_size());
    if (sel.element_count != 0) {
      std::vector<uint64_t> inner_lengths;
      for (size_t i = 1; i < var.dimensions.size(); ++i) inner_lengths.push_back(var.dimensions[i].len);
      const std::vector<ResolvedClassicAxis> inner_axes(sel.axes.begin() + 1, sel.axes.end());
      uint64_t per_record = 1;
      for (const auto& a : inner_axes) {
        if (!a.is_slice) continue;
        auto p = checked_mul(per_record, a.count);
        if (!p) return err(invalid("classic slice result element count exceeds platform usize"));
        per_record = *p;
      }
      ASSIGN_OR_RETURN(ClassicBlockPlan plan, plan_contiguous_blocks(inner_lengths, inner_axes, size));
      // Records of a well-formed file never overlap; a stride below one record's bytes would read other
      // records' data (or the same bytes over and over) and report it as this variable's values.
      if (file.numrecs > 1) {
        auto one_record = common::checked_product(inner_lengths);
        auto record_bytes = one_record ? checked_mul(*one_record, size) : std::nullopt;
        if (!record_bytes || rec_stride < *record_bytes) {
          return err(invalid(fmt::format("record size {} is smaller than one record of variable '{}'", rec_stride,
                                         var.name)));
        }
      }
      reserve(sel.element_count);
      const auto append_record = [&](uint64_t record) -> Result<void, NcError> {
        auto off = checked_mul(record, rec_stride);
        auto base = off ? checked_add(var.data_offset, *off) : std::nullopt;
        if (!base) return err(invalid("classic record byte offset exceeds platform usize"));
        return read_classic_slab(reader, *base, plan, values);
      };
      const ResolvedClassicAxis& rec = sel.axes[0];
      if (rec.is_slice) {
        for (uint64_t k = 0; k < rec.count; ++k) {
          auto m = checked_mul(k, rec.step);
          if (!m) return err(capacity_error("classic record slice coordinate"));
          auto record = checked_add(rec.start, *m);
          if (!record) return err(invalid("classic record slice coordinate exceeds u64"));
          RETURN_IF_ERROR(append_record(*record));
        }
      } else {
        RETURN_IF_ERROR(append_record(rec.start));
      }
    }
  } else {
    std::vector<uint64_t> lengths;
    for (const auto& d : var.dimensions) lengths.push_back(d.len);
    ASSIGN_OR_RETURN(ClassicBlockPlan plan, plan_contiguous_blocks(lengths, sel.axes, size));
    if (sel.element_count != 0) {
      reserve(sel.element_count);
      RETURN_IF_ERROR(read_classic_slab(reader, var.data_offset, plan, values));
    }
  }
  return std::move(sel.shape);
}

}  // namespace

Result<std::vector<uint64_t>, NcError> append_classic_variable_f64(const ClassicFile& file, const NcVariable& var,
                                                                   const Selection& selection,
                                                                   std::vector<double>& values) {
  return walk_classic_variable(file, var, selection, &values);
}

Result<std::vector<uint64_t>, NcError> check_classic_variable_f64(const ClassicFile& file, const NcVariable& var,
                                                                  const Selection& selection) {
  return walk_classic_variable(file, var, selection, nullptr);
}

Result<ArrayF64, NcError> read_classic_variable_f64(const ClassicFile& file, const NcVariable& var,
                                                    const Selection& selection) {
  std::vector<double> values;
  ASSIGN_OR_RETURN(std::vector<uint64_t> shape, append_classic_variable_f64(file, var, selection, values));
  auto array = ArrayF64::from_shape_vec(std::move(shape), std::move(values));
  if (!array) return err(invalid(fmt::format("failed to create array: {}", array.error().message())));
  return std::move(array).value();
}

}  // namespace netcdf::classic

namespace netcdf {

using common::err;
using common::Result;

// The root variable of that exact name (first match), then the read above.
Result<ArrayF64, NcError> ClassicFile::read_variable_f64(std::string_view name, const Selection& selection) const {
  for (const auto& v : root.variables) {
    if (v.name == name) return classic::read_classic_variable_f64(*this, v, selection);
  }
  return err(NcError::VariableNotFound(std::string(name)));
}

Result<std::vector<uint64_t>, NcError> ClassicFile::append_variable_f64(std::string_view name,
                                                                         const Selection& selection,
                                                                         std::vector<double>& values) const {
  for (const auto& v : root.variables) {
    if (v.name == name) return classic::append_classic_variable_f64(*this, v, selection, values);
  }
  return err(NcError::VariableNotFound(std::string(name)));
}

Result<std::vector<uint64_t>, NcError> ClassicFile::check_variable_f64(std::string_view name,
                                                                        const Selection& selection) const {
  for (const auto& v : root.variables) {
    if (v.name == name) return classic::check_classic_variable_f64(*this, v, selection);
  }
  return err(NcError::VariableNotFound(std::string(name)));
}

}  // namespace netcdf
