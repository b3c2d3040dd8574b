// Typed slice reads, sequential and over the worker pool, and the typed decoding they end with.
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/huge_pages.h"
#include "hdf5/dataset/dataset.h"
#include "hdf5/dataset/slice_copy.h"

namespace hdf5 {

namespace {

template <typename T>
constexpr const char* native_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else return "f64";
}

// Whether the datatype is T's class and size, and its byte order; a type error otherwise. A fixed-point
// type whose value bits would reach past its container is refused: it places no value.
template <typename T>
Result<ByteOrder> check_type(const Datatype& t) {
  if constexpr (std::is_floating_point_v<T>) {
    const auto* f = t.as<Datatype::FloatingPoint>();
    if (!f) return err(Hdf5Error::TypeMismatch(native_name<T>(), t.debug_text()));
    if (f->size != sizeof(T)) {
      return err(Hdf5Error::TypeMismatch(native_name<T>(), fmt::format("FloatingPoint(size={})", f->size)));
    }
    return f->byte_order;
  } else {
    const auto* f = t.as<Datatype::FixedPoint>();
    if (!f) return err(Hdf5Error::TypeMismatch(native_name<T>(), t.debug_text()));
    if (f->size != sizeof(T)) {
      return err(Hdf5Error::TypeMismatch(native_name<T>(), fmt::format("FixedPoint(size={})", f->size)));
    }
    if (!f->bits_fit()) {
      return err(Hdf5Error::TypeMismatch(
          native_name<T>(),
          fmt::format("FixedPoint(size={}, bit offset={}, precision={})", f->size, f->bit_offset, f->precision)));
    }
    return f->byte_order;
  }
}

// The integer type whose value does not fill its container, or nothing.
const Datatype::FixedPoint* reduced_precision(const Datatype& t) {
  const auto* f = t.as<Datatype::FixedPoint>();
  return f && !f->full_width() ? f : nullptr;
}

// Container bytes are copied as they are only where each one is its value: native order, all bits.
template <typename T>
bool is_native(const Dataset& d) {
  auto order = check_type<T>(d.datatype);
  if constexpr (std::is_integral_v<T>) {
    if (reduced_precision(d.datatype)) return false;
  }
  return order.ok() && *order == ByteOrder::LittleEndian && d.element_size() == sizeof(T);
}

// Each container (already in native order) replaced by the value of its `precision` bits from `bit_offset`
// on, sign-extended for a signed type: the bits around them are padding, whatever the writer left there.
template <typename T>
void take_value_bits(std::vector<T>& values, const Datatype::FixedPoint& f) {
  using U = std::make_unsigned_t<T>;
  constexpr unsigned kBits = 8 * sizeof(T);
  const unsigned shift = f.bit_offset;
  const unsigned precision = f.precision == 0 ? kBits - shift : f.precision;
  const U mask = precision >= kBits ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << precision) - 1);
  const U sign = static_cast<U>(U{1} << (precision - 1));
  const bool extend = f.is_signed && precision < kBits;
  for (auto& v : values) {
    U u = static_cast<U>(static_cast<U>(v) >> shift) & mask;
    if (extend && (u & sign)) u |= static_cast<U>(~mask);
    v = static_cast<T>(u);
  }
}

// "ShapeError/<kind>: <description>", the numeric array's account of a shape that does not fit.
std::string shape_error_text(std::span<const uint64_t> shape) {
  if (!common::checked_product(shape)) return "ShapeError/Overflow: arithmetic overflow";
  return "ShapeError/IncompatibleShape: incompatible shapes";
}

template <typename T>
Result<common::NdArray<T>> shaped(std::vector<uint64_t> shape, std::vector<T> values, const char* prefix) {
  auto a = common::NdArray<T>::from_shape_vec(shape, std::move(values));
  if (!a.ok()) return err(Hdf5Error::InvalidData(fmt::format("{}: {}", prefix, shape_error_text(shape))));
  return std::move(a).value();
}

template <typename T>
void swap_in_place(std::vector<T>& v) {
  for (auto& x : v) {
    if constexpr (sizeof(T) == 2) {
      uint16_t u;
      std::memcpy(&u, &x, 2);
      u = __builtin_bswap16(u);
      std::memcpy(&x, &u, 2);
    } else if constexpr (sizeof(T) == 4) {
      uint32_t u;
      std::memcpy(&u, &x, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&x, &u, 4);
    } else if constexpr (sizeof(T) == 8) {
      uint64_t u;
      std::memcpy(&u, &x, 8);
      u = __builtin_bswap64(u);
      std::memcpy(&x, &u, 8);
    }
  }
}

bool undefined(const Dataset& d, uint64_t address) { return is_undefined_address(address, d.file->offset_size()); }

// The shared setup of a chunked read, made once: window, listed chunks, strides, copy plan.
struct ChunkedPlan {
  SharedLocations locations;
  SliceCopyPlan copy;
  bool all_present = false;
  // Every value of the result comes from a row copy: every chunk of the selection stored, every step 1.
  bool rows_cover_result() const { return copy.unit_stride && all_present; }
};

Result<ChunkedPlan> plan_chunked(const Dataset& d, const ResolvedSelection& sel) {
  ChunkedPlan p;
  const auto& dims = d.dataspace.dims;
  ASSIGN_OR_RETURN(const std::span<const uint64_t> chunk, d.chunk_shape());
  auto& plan = p.copy;
  plan.dataset = &d;
  plan.chunk.assign(chunk.begin(), chunk.end());
  const ChunkWindow window = chunk_window_of(sel, plan.chunk);
  plan.element_size = d.element_size();
  ASSIGN_OR_RETURN(p.locations, d.chunk_locations(&window));
  plan.dims = dims;
  plan.axes = sel.axes;
  plan.unit_stride = sel.unit_stride();
  const auto counts = sel.axis_counts();
  ASSIGN_OR_RETURN(plan.result_strides, row_major_strides(counts, "result stride"));
  ASSIGN_OR_RETURN(plan.chunk_strides, row_major_strides(plan.chunk, "chunk stride"));
  ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(plan.chunk, "chunk element count"));
  ASSIGN_OR_RETURN(plan.full_chunk_bytes, checked_mul_labeled(elements, plan.element_size, "chunk byte size"));
  if (plan.unit_stride) {
    ASSIGN_OR_RETURN(const uint64_t want, selected_chunk_count(window.first, window.last));
    p.all_present = p.locations.size() == want;
  }
  return p;
}

// Runs the per-chunk copy over the listed chunks: on the pool when given, else on this thread. Rows go
// through Sink; element-by-element copies (a selection with a step above 1) only ever copy.
template <typename Sink>
Result<void> run_loop(const ChunkedPlan& p, SliceOutput out, bool rows, WorkerPool* pool) {
  auto body = [&](size_t i) -> Result<void> {
    if constexpr (std::is_same_v<Sink, CopyRows>) {
      return rows ? copy_chunk_rows<CopyRows>(p.locations[i], p.copy, out)
                  : copy_chunk_strided(p.locations[i], p.copy, out);
    } else {
      return copy_chunk_rows<Sink>(p.locations[i], p.copy, out);
    }
  };
  if (pool) return pool->parallel_for_helped(p.locations.size(), body);
  for (size_t i = 0; i < p.locations.size(); ++i) RETURN_IF_ERROR(body(i));
  return {};
}

// The typed chunked read from a plan already made. `result_bytes` is the selection's size as stored.
template <typename T>
Result<common::NdArray<T>> read_planned(const Dataset& d, const ResolvedSelection& sel, const ChunkedPlan& p,
                                        uint64_t result_bytes, WorkerPool* pool) {
  if (p.rows_cover_result() && is_native<T>(d)) {
    ASSIGN_OR_RETURN(const uint64_t typed_bytes,
                     checked_mul_labeled(sel.element_count, sizeof(T), "typed slice result size in bytes"));
    auto values = common::hinted_vector<T>(static_cast<size_t>(sel.element_count));
    RETURN_IF_ERROR(run_loop<CopyRows>(p, SliceOutput{reinterpret_cast<uint8_t*>(values.data()), typed_bytes}, true,
                                       pool));
    return shaped<T>(sel.result_shape, std::move(values), "array shape error");
  }
  std::vector<uint8_t> buffer;
  if (p.rows_cover_result()) {
    buffer = common::hinted_vector<uint8_t>(static_cast<size_t>(result_bytes));
  } else {
    buffer = d.fill_buffer(result_bytes);
  }
  RETURN_IF_ERROR(run_loop<CopyRows>(p, SliceOutput{buffer.data(), result_bytes}, p.rows_cover_result(), pool));
  return d.decode_elements<T>(buffer, sel.element_count, sel.result_shape);
}

template <typename T>
Result<common::NdArray<T>> read_chunked(const Dataset& d, const ResolvedSelection& sel, WorkerPool* pool) {
  if (sel.element_count == 0) return d.fill_result<T>(0, sel.result_shape);
  const auto* ch = d.layout.as<DataLayout::Chunked>();
  if (undefined(d, ch->address)) return d.fill_result<T>(sel.element_count, sel.result_shape);
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes,
                   checked_mul_labeled(sel.element_count, E, "slice result size in bytes"));
  ASSIGN_OR_RETURN(const ChunkedPlan p, plan_chunked(d, sel));
  return read_planned<T>(d, sel, p, result_bytes, pool);
}

// The one run of bytes of a unit-step selection whose axes hold one position each up to a first axis of
// several, all later axes being whole: the band of levels and rows a walk reads from a record, whose
// leading record axis of length 1 counts as whole to contiguous_byte_range. Nothing when the selection
// is not such a run or the run does not lie within the block.
std::optional<ByteRange> single_positions_run(std::span<const uint64_t> dims, std::span<const uint64_t> strides,
                                              const ResolvedSelection& sel, uint64_t E, uint64_t block) {
  const auto& axes = sel.axes;
  if (axes.size() != dims.size() || strides.size() < dims.size()) return std::nullopt;
  size_t i = 0;
  while (i < axes.size() && axes[i].count == 1) ++i;
  for (size_t j = i + 1; j < axes.size(); ++j) {
    if (axes[j].start != 0 || axes[j].end != dims[j] || axes[j].count != dims[j]) return std::nullopt;
  }
  for (const auto& a : axes) {
    if (a.step != 1) return std::nullopt;
  }
  uint64_t start = 0;
  for (size_t k = 0; k < axes.size(); ++k) {
    const auto term = common::checked_mul(axes[k].start, strides[k]);
    const auto sum = term ? common::checked_add(start, *term) : std::nullopt;
    if (!sum) return std::nullopt;
    start = *sum;
  }
  const auto offset = common::checked_mul(start, E);
  const auto length = common::checked_mul(sel.element_count, E);
  if (!offset || !length) return std::nullopt;
  const auto end = common::checked_add(*offset, *length);
  if (!end || *end > block) return std::nullopt;
  return ByteRange{*offset, *length};
}

// The widening read into `values`: false, with `values` untouched, when the dataset is not native T, the
// selection is empty or of a scalar, or the chunk index is not stored. Where every value comes from a row
// copy (every chunk stored, every step 1), the rows are widened as they are copied and `values` is only
// sized: a fresh buffer is hinted for huge pages, a reused one keeps what it held until the copy overwrites
// it. Otherwise the plan already made serves the typed read, whose values are widened after it.
template <typename T>
Result<bool> read_chunked_as_f64_into(const Dataset& d, const ResolvedSelection& sel, WorkerPool& pool,
                                      std::vector<double>& values) {
  if (sel.element_count == 0 || d.dataspace.dims.empty() || !is_native<T>(d)) return false;
  const auto* ch = d.layout.as<DataLayout::Chunked>();
  if (undefined(d, ch->address)) return false;
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes,
                   checked_mul_labeled(sel.element_count, E, "slice result size in bytes"));
  ASSIGN_OR_RETURN(const ChunkedPlan p, plan_chunked(d, sel));
  const auto wide_bytes = common::checked_mul(sel.element_count, sizeof(double));
  if (!p.rows_cover_result() || !wide_bytes) {
    if (d.external_data) return err(external_data_error(d));
    ASSIGN_OR_RETURN(common::NdArray<T> typed, read_planned<T>(d, sel, p, result_bytes, &pool));
    common::widen_values_into(std::move(typed), values);
    return true;
  }
  ASSIGN_OR_RETURN(const uint64_t typed_bytes,
                   checked_mul_labeled(sel.element_count, sizeof(T), "typed slice result size in bytes"));
  (void)typed_bytes;
  const auto n = static_cast<size_t>(sel.element_count);
  if (values.capacity() < n) {
    values = common::hinted_vector<double>(n);
  } else {
    values.resize(n);
  }
  RETURN_IF_ERROR(
      run_loop<WidenRows<T>>(p, SliceOutput{reinterpret_cast<uint8_t*>(values.data()), *wide_bytes}, true, &pool));
  return true;
}

template <typename T>
Result<common::NdArray<T>> read_contiguous(const Dataset& d, const ResolvedSelection& sel) {
  const auto* c = d.layout.as<DataLayout::Contiguous>();
  const uint64_t N = sel.element_count;
  if (N == 0) return d.fill_result<T>(0, sel.result_shape);
  if (undefined(d, c->address) || c->size == 0) return d.fill_result<T>(N, sel.result_shape);
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes, checked_mul_labeled(N, E, "contiguous slice result size in bytes"));
  const auto& dims = d.dataspace.dims;
  ASSIGN_OR_RETURN(const auto strides, row_major_strides(dims, "contiguous dataset stride"));
  ASSIGN_OR_RETURN(auto run, contiguous_byte_range(dims, strides, sel, E, c->size));
  // The block copy below would take exactly these bytes of the block.
  if (!run) run = single_positions_run(dims, strides, sel, E, c->size);
  if (run) {
    const auto at = common::checked_add(c->address, run->offset);
    if (!at) {
      return err(Hdf5Error::InvalidData(
          fmt::format("contiguous selection address {} + {} overflows", c->address, run->offset)));
    }
    ASSIGN_OR_RETURN(const ByteView bytes, d.file->storage->read_at(*at, run->length));
    return d.decode_elements<T>(bytes.as_slice(), N, sel.result_shape);
  }
  ASSIGN_OR_RETURN(const ByteView block, d.file->storage->read_at(c->address, c->size));
  SliceCopyPlan plan;
  plan.dataset = &d;
  plan.chunk = dims;
  plan.element_size = E;
  plan.dims = dims;
  plan.axes = sel.axes;
  plan.chunk_strides = strides;
  plan.unit_stride = sel.unit_stride();
  ASSIGN_OR_RETURN(plan.result_strides, row_major_strides(sel.axis_counts(), "result stride"));
  const std::vector<uint64_t> origin(dims.size(), 0);
  std::vector<uint8_t> buffer = d.fill_buffer(result_bytes);
  const SliceOutput out{buffer.data(), result_bytes};
  if (!plan.unit_stride) {
    RETURN_IF_ERROR(copy_strided_from(block.as_slice(), origin, plan, out));
  } else {
    RETURN_IF_ERROR(copy_rows_from<CopyRows>(block.as_slice(), origin, plan, out));
  }
  return d.decode_elements<T>(buffer, N, sel.result_shape);
}

template <typename T>
Result<common::NdArray<T>> read_compact(const Dataset& d, const ResolvedSelection& sel) {
  const auto* c = d.layout.as<DataLayout::Compact>();
  const auto M = d.dataspace.element_count();
  if (!M) return err(element_count_overflow());
  ASSIGN_OR_RETURN(const auto all, d.decode_elements<T>(c->data, *M, d.dataspace.dims));
  ASSIGN_OR_RETURN(const uint64_t out_count, checked_product_labeled(sel.axis_counts(), "slice result element count"));
  std::vector<T> out;
  out.reserve(static_cast<size_t>(out_count));
  const auto& dims = d.dataspace.dims;
  const size_t n = dims.size();
  ASSIGN_OR_RETURN(const auto strides, row_major_strides(dims, "dataset stride"));
  std::vector<uint64_t> idx(n, 0);
  const auto& values = all.values();
  for (uint64_t r = 0; r < out_count; ++r) {
    uint64_t at = 0;
    for (size_t k = 0; k < n; ++k) {
      ASSIGN_OR_RETURN(const uint64_t off, checked_mul_labeled(idx[k], sel.axes[k].step, "slice source index offset"));
      ASSIGN_OR_RETURN(const uint64_t src, checked_add_labeled(sel.axes[k].start, off, "slice source index"));
      at += src * strides[k];
    }
    out.push_back(at < values.size() ? values[at] : T{});
    size_t k = n;
    while (k-- > 0) {
      if (++idx[k] < sel.axes[k].count) break;
      idx[k] = 0;
    }
  }
  return shaped<T>(sel.result_shape, std::move(out), "slice shape error");
}

}  // namespace

template <typename T>
Result<common::NdArray<T>> Dataset::decode_elements(std::span<const uint8_t> bytes, uint64_t count,
                                                    std::vector<uint64_t> shape) const {
  if (count == 0) return shaped<T>(std::move(shape), {}, "array shape error");
  ASSIGN_OR_RETURN(const ByteOrder order, check_type<T>(datatype));
  const uint64_t E = element_size();
  ASSIGN_OR_RETURN(const uint64_t need, checked_mul_labeled(count, E, "decoded element end offset"));
  auto values = common::hinted_vector<T>(static_cast<size_t>(count));
  // E equals sizeof(T) once the type check passed; short data leaves zero bytes behind it
  const uint64_t have = std::min<uint64_t>(need, bytes.size());
  if (have) std::memcpy(values.data(), bytes.data(), static_cast<size_t>(have));
  if (order == ByteOrder::BigEndian) swap_in_place(values);
  if constexpr (std::is_integral_v<T>) {
    if (const auto* f = reduced_precision(datatype)) take_value_bits(values, *f);
  }
  return shaped<T>(std::move(shape), std::move(values), "array shape error");
}

template <typename T>
Result<common::NdArray<T>> Dataset::fill_result(uint64_t count, std::vector<uint64_t> shape) const {
  ASSIGN_OR_RETURN(const uint64_t bytes, checked_mul_labeled(element_size(), count, "fill result size in bytes"));
  const auto buffer = fill_buffer(bytes);
  return decode_elements<T>(buffer, count, std::move(shape));
}

// Result sizes come from the file's dimensions: one too large for memory is an error, not an exception.
Hdf5Error allocation_error() { return Hdf5Error::InvalidData("slice result is too large to allocate"); }

// Runs a read whose result may not fit in memory: an allocation it cannot make is the allocation error.
template <typename Read>
auto allocation_guarded(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return err(allocation_error());
  } catch (const std::length_error&) {
    return err(allocation_error());
  }
}

template <typename T>
Result<common::NdArray<T>> Dataset::read_slice(const common::Selection& selection) const {
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataspace.dims));
  if (external_data) return err(external_data_error(*this));
  return allocation_guarded([&]() -> Result<common::NdArray<T>> {
    if (layout.as<DataLayout::Compact>()) return read_compact<T>(*this, sel);
    if (layout.as<DataLayout::Contiguous>()) return read_contiguous<T>(*this, sel);
    return read_chunked<T>(*this, sel, nullptr);
  });
}

template <typename T>
Result<common::NdArray<T>> Dataset::read_slice_parallel(const common::Selection& selection, WorkerPool& pool) const {
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataspace.dims));
  if (external_data) return err(external_data_error(*this));
  if (!layout.as<DataLayout::Chunked>()) return read_slice<T>(selection);
  return allocation_guarded([&] { return read_chunked<T>(*this, sel, &pool); });
}

template <typename T>
Result<std::optional<std::vector<uint64_t>>> Dataset::read_slice_parallel_as_f64_into(
    const common::Selection& selection, std::vector<double>& into, WorkerPool& pool) const {
  ASSIGN_OR_RETURN(ResolvedSelection sel, resolve_selection(selection, dataspace.dims));
  if (!layout.as<DataLayout::Chunked>()) return std::optional<std::vector<uint64_t>>();
  ASSIGN_OR_RETURN(const bool read, allocation_guarded([&] {
                     return read_chunked_as_f64_into<T>(*this, sel, pool, into);
                   }));
  if (!read) return std::optional<std::vector<uint64_t>>();
  return std::optional<std::vector<uint64_t>>(std::move(sel.result_shape));
}

#define HDF5_TYPED_READS(T)                                                                                   \
  template Result<common::NdArray<T>> Dataset::read_slice<T>(const common::Selection&) const;                \
  template Result<common::NdArray<T>> Dataset::read_slice_parallel<T>(const common::Selection&, WorkerPool&) \
      const;                                                                                                  \
  template Result<common::NdArray<T>> Dataset::fill_result<T>(uint64_t, std::vector<uint64_t>) const;        \
  template Result<std::optional<std::vector<uint64_t>>> Dataset::read_slice_parallel_as_f64_into<T>(         \
      const common::Selection&, std::vector<double>&, WorkerPool&) const;                                   \
  template Result<common::NdArray<T>> Dataset::decode_elements<T>(std::span<const uint8_t>, uint64_t,        \
                                                                  std::vector<uint64_t>) const;

HDF5_TYPED_READS(uint8_t)
HDF5_TYPED_READS(int8_t)
HDF5_TYPED_READS(uint16_t)
HDF5_TYPED_READS(int16_t)
HDF5_TYPED_READS(uint32_t)
HDF5_TYPED_READS(int32_t)
HDF5_TYPED_READS(uint64_t)
HDF5_TYPED_READS(int64_t)
HDF5_TYPED_READS(float)
HDF5_TYPED_READS(double)

}  // namespace hdf5
