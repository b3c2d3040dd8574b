/*
 * Quantizes fields of doubles into bytes, each block starting at a multiple of 8, and records a
 * layout for each field. Packing the whole body and packing by bands share pack_rows_at and
 * layout_of, which is what keeps their bytes and layouts the same. BodyPacker carries the running
 * size and the layouts from call to call, so the bands of one field must be finished before the
 * next field starts.
 */
#include "apps/velmora/packer.h"

#include <cmath>

namespace velmora {

namespace {

// Nearest integer with ties to even (the default rounding mode), clamped; NaN never reaches here.
inline double round_clamped(double v, double lo, double hi) {
  double r = std::nearbyint(v);
  // The clamp also makes the callers' casts valid, since converting a double outside the integer
  // type's range is undefined. Infinities end up at the nearer bound.
  if (r < lo) r = lo;
  if (r > hi) r = hi;
  return r;
}

uint64_t element_bytes(const FieldSpec& kind) { return kind.enc == "rowdiff" ? 2 : 1; }

uint64_t block_bytes(const TapeGrid& grid, const FieldSpec& kind) { return grid.rows * grid.cols * element_bytes(kind); }

// Rounds up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, and 16 stays 16.
uint64_t padded(uint64_t n) { return (n + 7) / 8 * 8; }

FieldLayout layout_of(const TapeGrid& grid, const FieldSpec& kind, uint64_t offset) {
  const bool rowdiff = kind.enc == "rowdiff";
  const bool sqrt8 = kind.enc == "sqrt8";
  FieldLayout layout;
  layout.name = std::string(kind.name);
  if (rowdiff) {
    layout.scale = kind.scale;
    layout.add = kind.add;
  }
  if (sqrt8) layout.max = kind.max;
  layout.dtype = rowdiff ? "int16" : "uint8";
  layout.enc = std::string(kind.enc);
  layout.units = std::string(kind.units);
  layout.long_name = std::string(kind.long_name);
  layout.offset = offset;
  layout.rows = grid.rows;
  layout.cols = grid.cols;
  return layout;
}

// Writes body rows [first, end) of the field's block at `out`, from the tape rows that make them (`values`,
// as BodyPacker::pack_rows takes them).
void pack_rows_at(const TapeGrid& grid, const FieldSpec& kind, const double* values, uint64_t first, uint64_t end,
                  uint8_t* out) {
  const bool rowdiff = kind.enc == "rowdiff";
  const bool sqrt8 = kind.enc == "sqrt8";
  const uint64_t cols = grid.cols;
  for (uint64_t h = first; h < end; ++h) {
    // The band's tape rows run from its northernmost body row down when the tape runs north to south.
    const uint64_t src = grid.flip ? end - 1 - h : h - first;
    // With first 2 and end 5 on a flipped grid, h = 2 reads band row 2 and h = 4 reads band row 0.
    const double* row = values + src * cols;
    // Restarting at 0 stores the first step of a row whole, so no row depends on another and bands
    // can be cut at any row.
    int32_t prev = 0;
    for (uint64_t c = 0; c < cols; ++c) {
      double v = row[c];
      // NaN becomes 0 in the field's units, before scaling: with add 10 and scale 2 it packs as
      // step -5.
      if (std::isnan(v)) v = 0.0;
      if (rowdiff) {
        const double scaled = (v - kind.add) / kind.scale;
        // A NaN quotient (0/0 from a zero scale) has no step to store; it packs as step 0.
        const int32_t q = std::isnan(scaled) ? 0 : static_cast<int32_t>(round_clamped(scaled, -32768.0, 32767.0));
        // The difference wraps modulo 65536 and is written low byte first. From -32768 to 32767 it
        // is 65535, stored as 0xFFFF; adding that back modulo 65536 gives 32767 again.
        const uint16_t diff = static_cast<uint16_t>(static_cast<uint32_t>(q - prev) & 0xFFFFu);
        *out++ = static_cast<uint8_t>(diff & 0xFF);
        *out++ = static_cast<uint8_t>(diff >> 8);
        prev = q;
      } else if (sqrt8) {
        double x = v;
        if (x < 0.0) x = 0.0;
        if (x > kind.max) x = kind.max;
        // With max 4, a value of 1 gives sqrt(0.25) * 255 = 127.5, stored as 128. A max of 0 gives
        // 0/0, stored as 0.
        const double b = std::sqrt(x / kind.max) * 255.0;
        *out++ = std::isnan(b) ? 0 : static_cast<uint8_t>(round_clamped(b, 0.0, 255.0));
      } else {
        *out++ = static_cast<uint8_t>(round_clamped(v, 0.0, 255.0));
      }
    }
  }
}

}  // namespace

PackedBody pack_vizar_body(const TapeGrid& grid, const std::vector<VizarField>& fields) {
  PackedBody out;
  uint64_t total = 0;
  // Padding goes before a block and never after the last: two blocks of 13 bytes need 16 + 13 =
  // 29. The loop below must advance `at` in the same way to stay inside the buffer.
  for (const VizarField& f : fields) total = padded(total) + block_bytes(grid, f.kind);
  out.body.resize(total);  // zeros: the padding between blocks
  out.layouts.reserve(fields.size());
  uint64_t at = 0;
  for (const VizarField& f : fields) {
    at = padded(at);
    out.layouts.push_back(layout_of(grid, f.kind, at));
    pack_rows_at(grid, f.kind, f.values->data(), 0, grid.rows, out.body.data() + at);
    at += block_bytes(grid, f.kind);
  }
  return out;
}

void BodyPacker::pack(const VizarField& field, std::vector<uint8_t>& piece) {
  pack_rows(field.kind, field.values->data(), 0, grid_.rows, piece);
}

std::span<const double> BodyPacker::band_rows(const double* field, uint64_t first, uint64_t end) const {
  // On a flipped grid of 10 rows, body rows [0, 3) are tape rows 7 to 9, so the span starts at row
  // 7.
  const uint64_t start = grid_.flip ? grid_.rows - end : first;
  return {field + start * grid_.cols, (end - first) * grid_.cols};
}

void BodyPacker::pack_rows(const FieldSpec& kind, const double* values, uint64_t first, uint64_t end,
                           std::vector<uint8_t>& piece) {
  piece.clear();
  // Row 0 marks a new field. With 13 bytes so far the offset is 16, so the piece opens with 3 zero
  // bytes and size_ moves to 16 before the block is counted.
  if (first == 0) {
    const uint64_t offset = padded(size_);
    piece.assign(offset - size_, 0);
    layouts_.push_back(layout_of(grid_, kind, offset));
    size_ = offset;
  }
  // Past the padding in a first band, 0 in later ones.
  const uint64_t at = piece.size();
  const uint64_t bytes = (end - first) * grid_.cols * element_bytes(kind);
  piece.resize(at + bytes);
  pack_rows_at(grid_, kind, values, first, end, piece.data() + at);
  size_ += bytes;
}

std::vector<std::string> field_names(const std::vector<VizarField>& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const VizarField& f : fields) names.emplace_back(f.kind.name);
  return names;
}

}  // namespace velmora
