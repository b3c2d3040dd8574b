// The copy loop of every read that copies out of a chunk or block: whole rows when every step is 1,
// element by element otherwise, from bytes the read hands it (a decoded chunk, a run of one, a contiguous
// block); it fetches nothing itself. A SliceCopyPlan holds the geometry of one read and is made once; the
// output it fills is handed to each copy beside it. What a row becomes in the output is the row sink, a
// type chosen at compile time: CopyRows moves stored bytes unchanged, WidenRows<T> turns native T into f64.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "hdf5/base/error.h"
#include "hdf5/dataset/detail/selection.h"

namespace hdf5::detail {

struct SliceCopyPlan {
  // The dataset's fill value, repeated over what a chunk that came out short lacks (ShortRows::Pad).
  std::span<const uint8_t> fill;
  std::vector<uint64_t> chunk;  // chunk dimensions, 64-bit
  uint64_t element_size = 0;
  uint64_t full_chunk_bytes = 0;
  std::vector<uint64_t> dims;
  std::vector<ResolvedAxis> axes;
  std::vector<uint64_t> chunk_strides;   // K
  std::vector<uint64_t> result_strides;  // R
  bool unit_stride = true;
  // A row that reaches past the end of a chunk that came out of its filters short. Pad: the stored part,
  // then what the chunk padded with the fill pattern would hold (the slice reads). Keep: the output keeps
  // what it holds there, the fill pattern the whole-dataset read starts from; a dataset of one axis still
  // takes the stored part of its row.
  enum class ShortRows { Pad, Keep };
  ShortRows short_rows = ShortRows::Pad;
};

// The caller-owned output of a copy: `len` bytes at `data`, laid out as the row sink writes them.
struct SliceOutput {
  uint8_t* data = nullptr;
  uint64_t len = 0;
};

// Rows copied as stored: each element takes its stored size in the output.
struct CopyRows {
  static uint64_t out_element_bytes(uint64_t element_size) { return element_size; }
  static void write(const uint8_t* src, size_t count, uint64_t element_size, uint8_t* dst) {
    std::memcpy(dst, src, count * element_size);
  }
};

// Rows of native little-endian T widened to f64 on the way: each element takes 8 bytes in the output.
template <typename T>
struct WidenRows {
  static uint64_t out_element_bytes(uint64_t) { return sizeof(double); }
  static void write(const uint8_t* src, size_t count, uint64_t, uint8_t* dst) {
    for (size_t i = 0; i < count; ++i) {
      T v;
      std::memcpy(&v, src + i * sizeof(T), sizeof(T));
      const double x = static_cast<double>(v);
      std::memcpy(dst + i * sizeof(double), &x, sizeof(double));
    }
  }
};

// "chunk location has fewer offsets than the dataset has axes"
Hdf5Error fewer_offsets_error();

// Copies the rows of `chunk`, whose first element lies at `origin` in the dataset, that fall in the
// selection (every step 1). A row whose place in the chunk or the output cannot be computed, or that would
// end past the output, is an error.
// `skip`: the bytes of the chunk before the first of `chunk` (a run of a chunk read from the file), which
// must then hold every row the selection takes. The chunk's overlap with the selection is checked once:
// when its first and last rows lie inside the chunk and the output, every row is copied without a check
// of its own; otherwise copy_rows_checked does the copy.
template <typename Sink>
Result<void> copy_rows_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                            const SliceCopyPlan& plan, SliceOutput out, uint64_t skip = 0);
// The careful path of copy_rows_from, each row's place worked out and checked on its own: the copy of
// chunks that came out of their filters short, and of places that overflow or miss the output (each
// refused with its own text). Any chunk copied both ways gives the same output and the same result.
template <typename Sink>
Result<void> copy_rows_checked(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                               const SliceCopyPlan& plan, SliceOutput out, uint64_t skip = 0);
// The byte range of the chunk at `origin` from the first to the end of the last row a unit-step selection
// takes of it; nothing when the chunk meets no row or the range cannot be computed.
std::optional<ByteRange> rows_run(std::span<const uint64_t> origin, const SliceCopyPlan& plan);

// Copies the selected elements of `chunk`, or its rows when the selection has unit stride.
Result<void> copy_strided_from(std::span<const uint8_t> chunk, std::span<const uint64_t> origin,
                               const SliceCopyPlan& plan, SliceOutput out);

}  // namespace hdf5::detail
