// Typed slice reads, sequential and over the worker pool, and the typed decoding they end with.
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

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
// type whose value does not fill its container (N-bit data) is refused: its container bits are not values.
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
    if (!f->full_width()) {
      return err(Hdf5Error::TypeMismatch(
          native_name<T>(),
          fmt::format("FixedPoint(size={}, bit offset={}, precision={})", f->size, f->bit_offset, f->precision)));
    }
    return f->byte_order;
  }
}

template <typename T>
bool is_native(const Dataset& d) {
  auto order = check_type<T>(d.datatype);
  return order.ok() && *order == ByteOrder::LittleEndian && d.element_size() == sizeof(T);
}

// "ShapeError/<kind>: <description>", the numeric array's account of a shape that does not fit.
std::string shape_error_text(std::span<const uint64_t> shape) {
  uint64_t n = 1;
  for (uint64_t s : shape) {
    if (__builtin_mul_overflow(n, s, &n)) return "ShapeError/Overflow: arithmetic overflow";
  }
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

// The shared setup of a chunked read: window, listed chunks, strides, copy context.
struct ChunkedPlan {
  const DataLayout::Chunked* layout = nullptr;
  SharedLocations locations;
  SliceCopyContext ctx;
  bool all_present = false;
};

Result<ChunkedPlan> plan_chunked(const Dataset& d, const ResolvedSelection& sel, uint64_t result_bytes) {
  ChunkedPlan p;
  p.layout = d.layout.as<DataLayout::Chunked>();
  const auto& dims = d.dataspace.dims;
  const size_t n = dims.size();
  if (p.layout->dims.size() < n) {
    return err(Hdf5Error::InvalidData(fmt::format("chunked layout has {} chunk dimensions for a dataset of rank {}",
                                                  p.layout->dims.size(), n)));
  }
  auto& ctx = p.ctx;
  ctx.dataset = &d;
  ctx.index_address = p.layout->address;
  ctx.chunk.assign(p.layout->dims.begin(), p.layout->dims.begin() + n);
  ChunkWindow window;
  window.first.resize(n);
  window.last.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (ctx.chunk[i] == 0) return err(Hdf5Error::InvalidData("chunk dimension of 0 in a chunked layout"));
    window.first[i] = sel.axes[i].start / ctx.chunk[i];
    window.last[i] = (sel.axes[i].end - 1) / ctx.chunk[i];
  }
  ctx.element_size = d.element_size();
  ChunkRequest req{dims, ctx.element_size, &window};
  ASSIGN_OR_RETURN(p.locations, d.chunk_locations(p.layout->address, p.layout->dims, p.layout->index, req));
  ctx.out_len = result_bytes;
  ctx.dims = dims;
  ctx.axes = sel.axes;
  ctx.unit_stride = sel.unit_stride();
  const auto counts = sel.axis_counts();
  ASSIGN_OR_RETURN(ctx.result_strides, row_major_strides(counts, "result stride"));
  ASSIGN_OR_RETURN(ctx.chunk_strides, row_major_strides(ctx.chunk, "chunk stride"));
  ASSIGN_OR_RETURN(const uint64_t elements, checked_product_labeled(ctx.chunk, "chunk element count"));
  ASSIGN_OR_RETURN(ctx.full_chunk_bytes, checked_mul_labeled(elements, ctx.element_size, "chunk byte size"));
  if (ctx.unit_stride) {
    ASSIGN_OR_RETURN(const uint64_t want, selected_chunk_count(window.first, window.last));
    p.all_present = p.locations.size() == want;
  }
  return p;
}

// Runs the per-chunk copy over the listed chunks: on the pool when given, else on this thread.
Result<void> run_loop(const ChunkedPlan& p, bool rows, WorkerPool* pool) {
  auto body = [&](size_t i) -> Result<void> {
    return rows ? copy_chunk_rows(p.locations[i], p.ctx) : copy_chunk_strided(p.locations[i], p.ctx);
  };
  if (pool) return pool->parallel_for_helped(p.locations.size(), body);
  for (size_t i = 0; i < p.locations.size(); ++i) RETURN_IF_ERROR(body(i));
  return {};
}

template <typename T>
Result<common::NdArray<T>> read_chunked(const Dataset& d, const ResolvedSelection& sel, WorkerPool* pool) {
  if (sel.element_count == 0) return d.fill_result<T>(0, sel.result_shape);
  const auto* ch = d.layout.as<DataLayout::Chunked>();
  if (undefined(d, ch->address)) return d.fill_result<T>(sel.element_count, sel.result_shape);
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes,
                   checked_mul_labeled(sel.element_count, E, "slice result size in bytes"));
  ASSIGN_OR_RETURN(ChunkedPlan p, plan_chunked(d, sel, result_bytes));
  if (p.ctx.unit_stride && p.all_present && is_native<T>(d)) {
    ASSIGN_OR_RETURN(const uint64_t typed_bytes,
                     checked_mul_labeled(sel.element_count, sizeof(T), "typed slice result size in bytes"));
    (void)typed_bytes;
    auto values = common::hinted_vector<T>(static_cast<size_t>(sel.element_count));
    p.ctx.out = reinterpret_cast<uint8_t*>(values.data());
    RETURN_IF_ERROR(run_loop(p, true, pool));
    return shaped<T>(sel.result_shape, std::move(values), "array shape error");
  }
  std::vector<uint8_t> buffer;
  if (p.ctx.unit_stride && p.all_present) {
    buffer = common::hinted_vector<uint8_t>(static_cast<size_t>(result_bytes));
  } else {
    buffer = d.fill_buffer(result_bytes);
  }
  p.ctx.out = buffer.data();
  RETURN_IF_ERROR(run_loop(p, p.ctx.unit_stride && p.all_present, pool));
  return d.decode_elements<T>(buffer, sel.element_count, sel.result_shape);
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
  uint64_t start = 0, offset = 0, length = 0, end = 0;
  for (size_t k = 0; k < axes.size(); ++k) {
    uint64_t term;
    if (__builtin_mul_overflow(axes[k].start, strides[k], &term) || __builtin_add_overflow(start, term, &start)) {
      return std::nullopt;
    }
  }
  if (__builtin_mul_overflow(start, E, &offset) || __builtin_mul_overflow(sel.element_count, E, &length) ||
      __builtin_add_overflow(offset, length, &end) || end > block) {
    return std::nullopt;
  }
  return ByteRange{offset, length};
}

template <typename T>
void widen_row(const uint8_t* src, size_t count, uint8_t* dst) {
  for (size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, src + i * sizeof(T), sizeof(T));
    const double x = static_cast<double>(v);
    std::memcpy(dst + i * 8, &x, 8);
  }
}

// The widening read into `values`: false, with `values` untouched, when the selection takes another path.
// Every value of a read that goes ahead is written by the row copy (every chunk is stored and every step
// is 1), so `values` is only sized: a fresh buffer is hinted for huge pages, a reused one keeps what it
// held until the copy overwrites it.
template <typename T>
Result<bool> read_chunked_as_f64_into(const Dataset& d, const ResolvedSelection& sel, WorkerPool& pool,
                                      std::vector<double>& values) {
  if (sel.element_count == 0 || d.dataspace.dims.empty() || !is_native<T>(d)) return false;
  const auto* ch = d.layout.as<DataLayout::Chunked>();
  if (undefined(d, ch->address)) return false;
  const uint64_t E = d.element_size();
  ASSIGN_OR_RETURN(const uint64_t result_bytes,
                   checked_mul_labeled(sel.element_count, E, "slice result size in bytes"));
  ASSIGN_OR_RETURN(ChunkedPlan p, plan_chunked(d, sel, result_bytes));
  if (!p.ctx.unit_stride || !p.all_present) return false;
  ASSIGN_OR_RETURN(const uint64_t typed_bytes,
                   checked_mul_labeled(sel.element_count, sizeof(T), "typed slice result size in bytes"));
  (void)typed_bytes;
  uint64_t wide_bytes;
  if (__builtin_mul_overflow(sel.element_count, uint64_t{8}, &wide_bytes)) return false;
  const auto n = static_cast<size_t>(sel.element_count);
  if (values.capacity() < n) {
    values = common::hinted_vector<double>(n);
  } else {
    values.resize(n);
  }
  p.ctx.out = reinterpret_cast<uint8_t*>(values.data());
  p.ctx.out_len = wide_bytes;
  p.ctx.widen = &widen_row<T>;
  RETURN_IF_ERROR(run_loop(p, true, &pool));
  return true;
}

template <typename T>
Result<std::optional<common::NdArray<double>>> read_chunked_as_f64(const Dataset& d, const ResolvedSelection& sel,
                                                                   WorkerPool& pool) {
  using Nothing = std::optional<common::NdArray<double>>;
  std::vector<double> values;
  ASSIGN_OR_RETURN(const bool read, read_chunked_as_f64_into<T>(d, sel, pool, values));
  if (!read) return Nothing();
  ASSIGN_OR_RETURN(auto array, shaped<double>(sel.result_shape, std::move(values), "array shape error"));
  return Nothing(std::move(array));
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
    uint64_t at;
    if (__builtin_add_overflow(c->address, run->offset, &at)) {
      return err(Hdf5Error::InvalidData(
          fmt::format("contiguous selection address {} + {} overflows", c->address, run->offset)));
    }
    ASSIGN_OR_RETURN(const ByteView bytes, d.file->storage->read_at(at, run->length));
    return d.decode_elements<T>(bytes.as_slice(), N, sel.result_shape);
  }
  ASSIGN_OR_RETURN(const ByteView block, d.file->storage->read_at(c->address, c->size));
  SliceCopyContext ctx;
  ctx.dataset = &d;
  ctx.chunk = dims;
  ctx.element_size = E;
  ctx.dims = dims;
  ctx.axes = sel.axes;
  ctx.chunk_strides = strides;
  ctx.unit_stride = sel.unit_stride();
  ASSIGN_OR_RETURN(ctx.result_strides, row_major_strides(sel.axis_counts(), "result stride"));
  const std::vector<uint64_t> origin(dims.size(), 0);
  std::vector<uint8_t> buffer = d.fill_buffer(result_bytes);
  ctx.out = buffer.data();
  ctx.out_len = result_bytes;
  if (!ctx.unit_stride) {
    RETURN_IF_ERROR(copy_strided_from(block.as_slice(), origin, ctx));
  } else {
    RETURN_IF_ERROR(copy_rows_from(block.as_slice(), origin, ctx));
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
  uint64_t need;
  if (__builtin_mul_overflow(count, E, &need)) return err(overflow_error("decoded element end offset"));
  auto values = common::hinted_vector<T>(static_cast<size_t>(count));
  // E equals sizeof(T) once the type check passed; short data leaves zero bytes behind it
  const uint64_t have = std::min<uint64_t>(need, bytes.size());
  if (have) std::memcpy(values.data(), bytes.data(), static_cast<size_t>(have));
  if (order == ByteOrder::BigEndian) swap_in_place(values);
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
Result<std::optional<common::NdArray<double>>> Dataset::read_slice_parallel_as_f64(
    const common::Selection& selection) const {
  return read_slice_parallel_as_f64<T>(selection, WorkerPool::shared());
}

template <typename T>
Result<std::optional<common::NdArray<double>>> Dataset::read_slice_parallel_as_f64(const common::Selection& selection,
                                                                                   WorkerPool& pool) const {
  ASSIGN_OR_RETURN(const ResolvedSelection sel, resolve_selection(selection, dataspace.dims));
  if (!layout.as<DataLayout::Chunked>()) return std::optional<common::NdArray<double>>();
  return allocation_guarded([&] { return read_chunked_as_f64<T>(*this, sel, pool); });
}

template <typename T>
Result<std::optional<std::vector<uint64_t>>> Dataset::read_slice_parallel_as_f64_into(
    const common::Selection& selection, std::vector<double>& into) const {
  return read_slice_parallel_as_f64_into<T>(selection, into, WorkerPool::shared());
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

template <typename T>
Result<common::NdArray<T>> Dataset::read_slice_parallel(const common::Selection& selection) const {
  return read_slice_parallel<T>(selection, WorkerPool::shared());
}

#define HDF5_TYPED_READS(T)                                                                                   \
  template Result<common::NdArray<T>> Dataset::read_slice<T>(const common::Selection&) const;                \
  template Result<common::NdArray<T>> Dataset::read_slice_parallel<T>(const common::Selection&) const;       \
  template Result<common::NdArray<T>> Dataset::read_slice_parallel<T>(const common::Selection&, WorkerPool&) \
      const;                                                                                                  \
  template Result<common::NdArray<T>> Dataset::fill_result<T>(uint64_t, std::vector<uint64_t>) const;        \
  template Result<std::optional<common::NdArray<double>>> Dataset::read_slice_parallel_as_f64<T>(             \
      const common::Selection&) const;                                                                      \
  template Result<std::optional<common::NdArray<double>>> Dataset::read_slice_parallel_as_f64<T>(             \
      const common::Selection&, WorkerPool&) const;                                                         \
  template Result<std::optional<std::vector<uint64_t>>> Dataset::read_slice_parallel_as_f64_into<T>(         \
      const common::Selection&, std::vector<double>&) const;                                                \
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
