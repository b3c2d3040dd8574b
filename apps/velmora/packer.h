// Packs globe fields into the binary body the viewer unpacks, with one layout record per field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/velmora/field_table.h"
#include "apps/velmora/grid.h"

namespace velmora {

struct VizarField {
  FieldSpec kind;
  const std::vector<double>* values = nullptr;  // borrowed; at least rows x cols values, tape row order
};

struct FieldLayout {
  std::string name;
  std::optional<double> scale;  // rowdiff only
  std::optional<double> add;    // rowdiff only
  std::optional<double> max;    // sqrt8 only
  std::string dtype;            // "int16" for rowdiff, "uint8" otherwise
  std::string enc;
  std::string units;
  std::string long_name;
  uint64_t offset = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

struct PackedBody {
  std::vector<uint8_t> body;
  std::vector<FieldLayout> layouts;
};

// Blocks start on multiples of 8 and run south to north whatever the tape's row order.
PackedBody pack_vizar_body(const TapeGrid& grid, const std::vector<VizarField>& fields);

// The same body packed a field at a time, or a band of a field's rows at a time, so that its bytes can be
// handed on as they are ready instead of being held whole: the pieces put end to end are pack_vizar_body's
// body.
class BodyPacker {
 public:
  explicit BodyPacker(const TapeGrid& grid) : grid_(grid) {}

  // Replaces the contents of `piece` with the next field's bytes: the zero padding that brings the body to
  // a multiple of 8, then the field's block.
  void pack(const VizarField& field, std::vector<uint8_t>& piece);

  // Replaces the contents of `piece` with body rows [first, end) of a field's block (rows counted south to
  // north, as the block runs), `values` holding the tape rows that make them, in tape order: tape rows
  // first .. end - 1, or rows - end .. rows - first - 1 on a grid whose rows run north to south (band_rows
  // finds them in a whole field). The rows of a field come in order from 0 to the grid's rows, and the first
  // band of a field (first 0) begins with the padding and records the field's layout.
  void pack_rows(const FieldSpec& kind, const double* values, uint64_t first, uint64_t end,
                 std::vector<uint8_t>& piece);

  // Where the tape rows of body rows [first, end) start in a whole field's values, and how many values they
  // hold.
  std::span<const double> band_rows(const double* field, uint64_t first, uint64_t end) const;

  // Bytes of the body so far.
  uint64_t size() const { return size_; }
  const std::vector<FieldLayout>& layouts() const { return layouts_; }

 private:
  TapeGrid grid_;
  uint64_t size_ = 0;
  std::vector<FieldLayout> layouts_;
};

std::vector<std::string> field_names(const std::vector<VizarField>& fields);

}  // namespace velmora
