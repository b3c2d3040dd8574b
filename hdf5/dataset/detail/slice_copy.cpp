// The copy loop: the rows (or elements) of a selection copied out of bytes a read hands it, the fast loop
// over a range proven once beside the careful path that checks every row.
#include "hdf5/dataset/detail/slice_copy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "common/checked.h"

namespace hdf5::detail {

namespace {

// A decoded chunk comes as it came out of the filters, shorter than full_chunk_bytes when they gave less:
// nothing pads it whole. A row that reaches past its end takes what copy_chunk_range gives there
// (ShortRows::Pad) or keeps what the output holds (ShortRows::Keep); a padded chunk is never built whole,
// since a damaged chunk may declare gigabytes around a few stored bytes.

// The chunk's bytes [at, at + len) into `out`: the stored ones, then past their end what a chunk padded
// with the fill pattern to full_chunk_bytes would hold there (the pattern laid from the chunk's first
// byte, zeros after its last whole repetition). False when the range reaches past both.
bool copy_chunk_range(std::span<const uint8_t> chunk, uint64_t at, uint64_t len, uint8_t* out,
                      const SliceCopyPlan& plan) {
  const auto end = common::checked_add(at, len);
  if (!end || *end > std::max<uint64_t>(chunk.size(), plan.full_chunk_bytes)) return false;
  const uint64_t have = at < chunk.size() ? std::min<uint64_t>(len, chunk.size() - at) : 0;
  if (have) std::memcpy(out, chunk.data() + at, have);
  if (have == len) return true;
  const std::span<const uint8_t> fill = plan.fill;
  const uint64_t L = fill.size();
  const uint64_t whole = L ? plan.full_chunk_bytes / L * L : 0;
  for (uint64_t i = have; i < len; ++i) {
    const uint64_t x = at + i;
    out[i] = x < whole ? fill[x % L] : 0;
  }
  return true;
}

}  // namespace

Hdf5Error fewer_offsets_error() {
  return Hdf5Error::InvalidData("chunk location has fewer offsets than the dataset has axes");
}

namespace {

// Where the rows of one chunk's overlap with the selection lie, once every row is proven to lie inside the
// chunk's bytes and the output: the first row's byte offsets (the chunk's counted from `skip`) and the
// byte steps of the outer axes. Rows advance monotonically along every axis, so the first and the last
// row bound them all, and each row would pass the checks the careful path makes of it.
struct ProvenRows {
  uint64_t chunk_at = 0;
  uint64_t out_at = 0;
  std::vector<uint64_t> chunk_steps;  // per outer axis; wrapping sums come back exact, as the range is proven
  std::vector<uint64_t> out_steps;
};

std::optional<ProvenRows> prove_rows(const ChunkOverlap& o, const SliceCopyPlan& plan, uint64_t cbase, uint64_t rbase,
                                     uint64_t row_bytes, uint64_t out_row_bytes, uint64_t W, size_t chunk_len,
                                     uint64_t out_len, uint64_t skip) {
  const size_t outer = plan.dims.size() - 1;
  const uint64_t E = plan.element_size;
  uint64_t clast = cbase, rlast = rbase;
  for (size_t k = 0; k < outer; ++k) {
    const auto ct = common::checked_mul(o.counts[k] - 1, plan.chunk_strides[k]);
    const auto rt = common::checked_mul(o.counts[k] - 1, plan.result_strides[k]);
    const auto c = ct ? common::checked_add(clast, *ct) : std::nullopt;
    const auto r = rt ? common::checked_add(rlast, *rt) : std::nullopt;
    if (!c || !r) return std::nullopt;
    clast = *c;
    rlast = *r;
  }
  const auto cb_last = common::checked_mul(clast, E);
  const auto ce_last = cb_last ? common::checked_add(*cb_last, row_bytes) : std::nullopt;
  const auto rb_last = common::checked_mul(rlast, W);
  const auto re_last = rb_last ? common::checked_add(*rb_last, out_row_bytes) : std::nullopt;
  if (!ce_last || !re_last || *re_last > out_len) return std::nullopt;
  // cbase <= clast, so neither product below overflows.
  const uint64_t cb_first = cbase * E;
  if (cb_first < skip || *ce_last - skip > chunk_len) return std::nullopt;
  ProvenRows p{cb_first - skip, rbase * W, std::vector<uint64_t>(outer), std::vector<uint64_t>(outer)};
  for (size_t k = 0; k < outer; ++k) {
    p.chunk_steps[k] = plan.chunk_strides[k] * E;
    p.out_steps[k] = plan.result_strides[k] * W;
  }
  return p;
}

// Rows of one run along the last outer axis, `count` of them `cstep` and `rstep` bytes apart. Out of line:
// compiled as a loop of its own, the widening rows run faster than inlined into the odometer.
template <typename Sink>
[[gnu::noinline]] void copy_row_run(const uint8_t* chunk, uint8_t* out, uint64_t count, uint64_t cstep,
                                    uint64_t rstep, size_t row_elements, uint64_t E) {
  for (uint64_t i = 0; i < count; ++i, chunk += cstep, out += rstep) Sink::write(chunk, row_elements, E, out);
}

// Every row of the overlap, unchecked: the range was proven by prove_rows. The last outer axis runs as the
// inner loop, the others as an odometer around it.
template <typename Sink>
void copy_proven_rows(const ProvenRows& p, const ChunkOverlap& o, const uint8_t* chunk, size_t row_elements,
                      uint64_t E, uint8_t* out) {
  const size_t outer = p.chunk_steps.size();
  if (outer == 0) {
    Sink::write(chunk + p.chunk_at, row_elements, E, out + p.out_at);
    return;
  }
  const size_t inner = outer - 1;
  const uint64_t inner_rows = o.counts[inner];
  const uint64_t cstep = p.chunk_steps[inner], rstep = p.out_steps[inner];
  std::vector<uint64_t> idx(inner, 0);
  uint64_t cb = p.chunk_at, rb = p.out_at;
  for (;;) {
    copy_row_run<Sink>(chunk + cb, out + rb, inner_rows, cstep, rstep, row_elements, E);
    size_t k = inner;
    for (;;) {
      if (k == 0) return;
      --k;
      cb += p.chunk_steps[k];
      rb += p.out_steps[k];
      if (++idx[k] < o.counts[k]) break;
      cb -= p.chunk_steps[k] * idx[k];
      rb -= p.out_steps[k] * idx[k];
      idx[k] = 0;
    }
  }
}

// The row copy of both entry points; `kProve`: try the unchecked loop over a proven range first.
template <typename Sink, bool kProve>
Result<void> copy_rows(std::span<const uint8_t> chunk, std::span<const uint64_t> origin, const SliceCopyPlan& plan,
                       SliceOutput out, uint64_t skip) {
  const uint64_t E = plan.element_size;
  const size_t n = plan.dims.size();
  // Elements of no bytes (a damaged datatype) leave nothing to copy, and an empty output has no address.
  if (E == 0 || out.len == 0) return {};
  if (n == 0) {
    if constexpr (std::is_same_v<Sink, CopyRows>) {
      const uint64_t len = std::min<uint64_t>({E, chunk.size(), out.len});
      if (len) std::memcpy(out.data, chunk.data(), len);
    } else {
      if (chunk.size() >= E && out.len >= Sink::out_element_bytes(E)) Sink::write(chunk.data(), 1, E, out.data);
    }
    return {};
  }
  if (origin.size() < n) return err(fewer_offsets_error());
  const ChunkOverlap o = chunk_overlap(origin, plan.chunk, plan.dims, plan.axes);
  if (o.empty()) return {};
  ASSIGN_OR_RETURN(const uint64_t row_bytes, checked_mul_labeled(E, o.counts[n - 1], "unit-stride slice row bytes"));
  uint64_t cbase = 0, rbase = 0;
  for (size_t k = 0; k < n; ++k) {
    ASSIGN_OR_RETURN(const uint64_t ct, checked_mul_labeled(o.chunk_start[k], plan.chunk_strides[k], "chunk overlap origin"));
    ASSIGN_OR_RETURN(cbase, checked_add_labeled(cbase, ct, "chunk overlap origin"));
    ASSIGN_OR_RETURN(const uint64_t rt, checked_mul_labeled(o.result_start[k], plan.result_strides[k], "slice result origin"));
    ASSIGN_OR_RETURN(rbase, checked_add_labeled(rbase, rt, "slice result origin"));
  }
  const uint64_t W = Sink::out_element_bytes(E);
  const size_t row_count = static_cast<size_t>(o.counts[n - 1]);
  ASSIGN_OR_RETURN(const uint64_t out_row_bytes, checked_mul_labeled(W, o.counts[n - 1], "slice result row bytes"));
  uint64_t rows = 1;
  if (n > 1) {
    ASSIGN_OR_RETURN(rows, checked_product_labeled(std::span<const uint64_t>(o.counts.data(), n - 1),
                                                   "unit-stride slice row count"));
  }
  if constexpr (kProve) {
    if (const auto proven =
            prove_rows(o, plan, cbase, rbase, row_bytes, out_row_bytes, W, chunk.size(), out.len, skip)) {
      copy_proven_rows<Sink>(*proven, o, chunk.data(), row_count, E, out.data);
      return {};
    }
  }
  // The careful path: each row's place worked out and checked on its own, for a chunk that came out of
  // its filters short, a run that does not hold the rows, and places that overflow or miss the output.
  std::vector<uint8_t> padded;
  auto copy_row = [&](uint64_t coff, uint64_t roff) -> Result<void> {
    ASSIGN_OR_RETURN(const uint64_t cb, checked_mul_labeled(coff, E, "unit-stride slice row offset"));
    ASSIGN_OR_RETURN(const uint64_t ce, checked_add_labeled(cb, row_bytes, "unit-stride slice row end"));
    ASSIGN_OR_RETURN(const uint64_t rb, checked_mul_labeled(roff, W, "slice result row offset"));
    ASSIGN_OR_RETURN(const uint64_t re, checked_add_labeled(rb, out_row_bytes, "slice result row end"));
    if (re > out.len) {
      return err(Hdf5Error::InvalidData(
          fmt::format("slice row ends at byte {} of a result of {} bytes", re, out.len)));
    }
    if (cb >= skip && ce - skip <= chunk.size()) {
      Sink::write(chunk.data() + (cb - skip), row_count, E, out.data + rb);
      return {};
    }
    if (skip != 0) return err(Hdf5Error::InvalidData("chunk run does not hold the rows of the selection"));
    if (plan.short_rows == SliceCopyPlan::ShortRows::Keep) {
      if constexpr (std::is_same_v<Sink, CopyRows>) {
        if (n == 1 && cb < chunk.size()) std::memcpy(out.data + rb, chunk.data() + cb, chunk.size() - cb);
      }
      return {};
    }
    if constexpr (std::is_same_v<Sink, CopyRows>) {
      (void)copy_chunk_range(chunk, cb, row_bytes, out.data + rb, plan);
    } else {
      padded.resize(row_bytes);
      if (copy_chunk_range(chunk, cb, row_bytes, padded.data(), plan)) Sink::write(padded.data(), row_count, E, out.data + rb);
    }
    return {};
  };
  if (n == 1) return copy_row(cbase, rbase);
  std::vector<uint64_t> idx(n - 1, 0);
  uint64_t coff = cbase, roff = rbase;
  for (uint64_t r = 0; r < rows; ++r) {
    RETURN_IF_ERROR(copy_row(coff, roff));
    // odometer over the outer axes, the last of them fastest, with offsets kept incrementally
    size_t k = n - 1;
    while (k-- > 0) {
      ++idx[k];
      coff += plan.chunk_strides[k];
      roff += plan.result_strides[k];
      if (idx[k] < o.counts[k]) break;
      coff -= plan.chunk_strides[k] * idx[k];
      roff -= plan.result_strides[k] * idx[k];
      idx[k] = 0;
    }
  }
  return {};
}

}  // namespace

template <typename Sink>
Result<void> copy_rows_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                            const SliceCopyPlan& plan, SliceOutput out, uint64_t skip) {
  return copy_rows<Sink, true>(chunk, origin, plan, out, skip);
}

template <typename Sink>
Result<void> copy_rows_checked(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                               const SliceCopyPlan& plan, SliceOutput out, uint64_t skip) {
  return copy_rows<Sink, false>(chunk, origin, plan, out, skip);
}

Result<void> copy_strided_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                               const SliceCopyPlan& plan, SliceOutput out) {
  if (plan.unit_stride) return copy_rows_from<CopyRows>(chunk, origin, plan, out);
  const uint64_t E = plan.element_size;
  const size_t n = plan.dims.size();
  if (n == 0 || E == 0 || out.len == 0) return copy_rows_from<CopyRows>(chunk, origin, plan, out);
  if (origin.size() < n) return err(fewer_offsets_error());
  // per axis: (position in the chunk, index in the result) of every selected position inside the chunk
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> lists(n);
  for (size_t d = 0; d < n; ++d) {
    const uint64_t h = origin[d];
    const auto& a = plan.axes[d];
    uint64_t p = a.start;
    if (p < h) {
      const uint64_t steps = (h - p + a.step - 1) / a.step;
      const auto moved = common::checked_mul(steps, a.step);
      const auto first = moved ? common::checked_add(p, *moved) : std::nullopt;
      if (!first) return {};
      p = *first;
    }
    const uint64_t chunk_end = common::saturating_add(h, plan.chunk[d]);
    const uint64_t limit = std::min({plan.dims[d], chunk_end, a.end});
    while (p < limit) {
      lists[d].emplace_back(p - h, (p - a.start) / a.step);
      const auto next = common::checked_add(p, a.step);
      if (!next) break;
      p = *next;
    }
    if (lists[d].empty()) return {};
  }
  std::vector<size_t> idx(n, 0);
  for (;;) {
    uint64_t coff = 0, roff = 0;
    for (size_t d = 0; d < n; ++d) {
      coff += plan.chunk_strides[d] * lists[d][idx[d]].first;
      roff += plan.result_strides[d] * lists[d][idx[d]].second;
    }
    const uint64_t cb = coff * E, rb = roff * E;
    if (rb <= out.len && E <= out.len - rb) {
      if (cb <= chunk.size() && E <= chunk.size() - cb) {
        std::memcpy(out.data + rb, chunk.data() + cb, E);
      } else {
        (void)copy_chunk_range(chunk, cb, E, out.data + rb, plan);
      }
    }
    size_t k = n;
    while (k-- > 0) {
      if (++idx[k] < lists[k].size()) break;
      idx[k] = 0;
      if (k == 0) return {};
    }
  }
}

std::optional<ByteRange> rows_run(std::span<const uint64_t> origin, const SliceCopyPlan& plan) {
  const size_t n = plan.dims.size();
  const uint64_t E = plan.element_size;
  if (n == 0 || E == 0 || origin.size() < n) return std::nullopt;
  const ChunkOverlap o = chunk_overlap(origin, plan.chunk, plan.dims, plan.axes);
  if (o.empty()) return std::nullopt;
  uint64_t first = 0, last = 0;
  for (size_t k = 0; k < n; ++k) {
    const auto at = common::checked_mul(o.chunk_start[k], plan.chunk_strides[k]);
    const auto span = common::checked_mul(o.chunk_start[k] + o.counts[k] - 1, plan.chunk_strides[k]);
    if (!at || !span) return std::nullopt;
    const auto f = common::checked_add(first, *at);
    const auto l = common::checked_add(last, *span);
    if (!f || !l) return std::nullopt;
    first = *f;
    last = *l;
  }
  const auto begin = common::checked_mul(first, E);
  const auto end = common::checked_mul(last + 1, E);
  if (!begin || !end || last == UINT64_MAX) return std::nullopt;
  return ByteRange{*begin, *end - *begin};
}

#define HDF5_ROW_SINK(Sink)                                                                            \
  template Result<void> copy_rows_from<Sink>(std::span<const uint8_t>, std::span<const uint64_t>,       \
                                             const SliceCopyPlan&, SliceOutput, uint64_t);             \
  template Result<void> copy_rows_checked<Sink>(std::span<const uint8_t>, std::span<const uint64_t>,    \
                                                const SliceCopyPlan&, SliceOutput, uint64_t);

HDF5_ROW_SINK(CopyRows)
HDF5_ROW_SINK(WidenRows<uint8_t>)
HDF5_ROW_SINK(WidenRows<int8_t>)
HDF5_ROW_SINK(WidenRows<uint16_t>)
HDF5_ROW_SINK(WidenRows<int16_t>)
HDF5_ROW_SINK(WidenRows<uint32_t>)
HDF5_ROW_SINK(WidenRows<int32_t>)
HDF5_ROW_SINK(WidenRows<uint64_t>)
HDF5_ROW_SINK(WidenRows<int64_t>)
HDF5_ROW_SINK(WidenRows<float>)
HDF5_ROW_SINK(WidenRows<double>)

}  // namespace hdf5::detail
