// Reading a WRF tape: variables read a part at a time (first time record, scale and offset applied), surface
// planes, the accumulated precipitation, the grid and the valid time. What a read takes of a variable is a
// TapePart; a variable works out from it the selections it reads, and the same selections are what a
// read plan is told of beforehand (declare), so a planned read and the read made cannot differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/velmora/grid.h"
#include "apps/velmora/init_time.h"
#include "common/axis_selection.h"
#include "common/result.h"
#include "netcdf/netcdf_file.h"
#include "netcdf/read_plan.h"

namespace velmora {

// "[1, 90, 180]"; "[]" for no axes.
std::string shape_debug(const std::vector<uint64_t>& shape);

struct LookedUpVariable;

// What one read takes of a variable's first record: all of it, a selection of the variable's shape(), or
// the values first .. first + count - 1 in row-major order whatever shape holds them. A read is declared
// to a plan and then made from the same part, so the plan is told the very selections the read makes.
class TapePart {
 public:
  static TapePart whole() { return TapePart(Kind::kWhole, {}, 0, 0); }
  static TapePart at(common::Selection selection) { return TapePart(Kind::kSelection, std::move(selection), 0, 0); }
  static TapePart values(uint64_t first, uint64_t count) { return TapePart(Kind::kValues, {}, first, count); }

 private:
  friend class TapeVariable;
  enum class Kind : uint8_t { kWhole, kSelection, kValues };
  TapePart(Kind kind, common::Selection selection, uint64_t first, uint64_t count)
      : kind_(kind), selection_(std::move(selection)), first_(first), count_(count) {}

  Kind kind_;
  common::Selection selection_;  // of kSelection
  uint64_t first_, count_;       // of kValues
};

// One variable of the tape, looked up and checked as a read of the whole variable would check it (so a
// damaged tape fails here with the message of that read), and then read a part at a time: always from
// its first time record, with scale_factor and add_offset applied.
class TapeVariable {
 public:
  // Fails with "{path} has no {name}, which the velmora needs" when the tape has no such variable,
  // "{path}: {access layer message}" when the lookup itself fails (metadata that cannot be built, a record
  // count that is not known), or "{name}: {access layer message}" when the variable cannot be read.
  static common::Result<TapeVariable, std::string> look_up_needed(const netcdf::NetcdfFile& tape,
                                                                  std::string_view name);
  // The same lookup, made once for a variable that is read only when the tape has it.
  static LookedUpVariable look_up(const netcdf::NetcdfFile& tape, std::string_view name);

  const std::string& name() const { return variable_.name(); }
  // Leading time axis dropped.
  const std::vector<uint64_t>& shape() const { return shape_; }
  // Values of the first record: the product of the shape, or 0 when the time axis holds no record.
  uint64_t value_count() const { return count_; }
  // value_count() is the product of the shape.
  bool holds_its_shape() const;

  // A length along `axis` of shape() near `wanted` by which consecutive bands of reads cut the variable's
  // storage evenly (NetcdfVariable::band_length).
  uint64_t band_length(size_t axis, uint64_t wanted) const;

  // Declares to `plan` the read that read(part) will make; `maybe` for a read that may not be made.
  void declare(netcdf::ReadPlan& plan, const TapePart& part, bool maybe = false) const;
  // The values of `part` into `out`, replacing what it held. A run of values must lie within
  // value_count(); a whole variable without a record gives no values.
  common::Result<void, std::string> read(const TapePart& part, std::vector<double>& out) const;
  // All values of the first record.
  common::Result<std::vector<double>, std::string> read_all() const;

 private:
  TapeVariable(netcdf::NetcdfVariable variable, bool time_axis, std::vector<uint64_t> shape, uint64_t count,
               double scale, double offset)
      : variable_(std::move(variable)),
        time_axis_(time_axis),
        shape_(std::move(shape)),
        count_(count),
        scale_(scale),
        offset_(offset) {}

  // `selection` with the first record's index in front when the variable has a time axis.
  common::Selection in_first_record(const common::Selection& selection) const;
  // The selections of the variable (the record index in front) that a read of `part` makes, in order; none
  // for a run that does not lie within value_count() and for a whole variable without a record.
  std::vector<common::Selection> selections(const TapePart& part) const;
  // Reads `selection` (of the variable, the record index in front) into `out`, appending when `append` is
  // set (through `scratch`, a buffer the caller keeps for the next piece).
  common::Result<void, std::string> read_unscaled(const common::Selection& selection, std::vector<double>& out,
                                                  bool append, std::vector<double>& scratch) const;
  void apply_scale(double* values, size_t n) const;

  netcdf::NetcdfVariable variable_;
  bool time_axis_;
  std::vector<uint64_t> shape_;
  uint64_t count_;
  double scale_;
  double offset_;
};

// A variable looked up and checked once: the handle, or the text that reading it reports. `present` is
// false only when the tape truly has no such variable, the test of a variable read only when there; a
// lookup that cannot be answered counts as present, so reading it reports why (a damaged variable must
// not pass for an absent one).
struct LookedUpVariable {
  bool present = false;
  common::Result<TapeVariable, std::string> variable;
};

// A two-dimensional variable of exactly `cells` values.
common::Result<std::vector<double>, std::string> read_surface_plane(const netcdf::NetcdfFile& tape,
                                                                    std::string_view name, uint64_t cells);
common::Result<std::vector<double>, std::string> read_surface_plane(
    const common::Result<TapeVariable, std::string>& variable, uint64_t cells);

// RAINNC, plus RAINC when the tape has it.
common::Result<std::vector<double>, std::string> read_rain_total(const netcdf::NetcdfFile& tape, uint64_t cells);
common::Result<std::vector<double>, std::string> read_rain_total(
    const common::Result<TapeVariable, std::string>& rainnc, const LookedUpVariable& rainc, uint64_t cells);

// What the grid is taken from of one coordinate variable: all of a vector; of a plane one latitude per
// row (XLAT's first column) or one longitude per column (XLONG's first row). `selection` is nothing when
// there is no value to read; `count` is the number of coordinates it holds.
struct CoordinateRead {
  std::optional<common::Selection> selection;
  uint64_t count = 0;
};
common::Result<CoordinateRead, std::string> latitude_read(const TapeVariable& xlat);
common::Result<CoordinateRead, std::string> longitude_read(const TapeVariable& xlong);

// The grid's reads of XLAT and XLONG, worked out once for the plan and the read: each variable (or the text
// its lookup reports) and what is read of it (or the text its shape fails with; nothing is worked out of a
// variable that failed). The variables stay with their owner.
struct GridReads {
  const common::Result<TapeVariable, std::string>* xlat;
  const common::Result<TapeVariable, std::string>* xlong;
  common::Result<CoordinateRead, std::string> lat;
  common::Result<CoordinateRead, std::string> lon;
};
GridReads grid_reads(const common::Result<TapeVariable, std::string>& xlat,
                     const common::Result<TapeVariable, std::string>& xlong);
// Declares to `plan` the reads read_tape_grid(reads) makes: none while one of its failures stands.
void declare_grid(netcdf::ReadPlan& plan, const GridReads& reads);

common::Result<TapeGrid, std::string> read_tape_grid(const netcdf::NetcdfFile& tape);
// XLAT's failure, XLONG's, XLAT's shape's, its read's, then XLONG's shape's and its read's.
common::Result<TapeGrid, std::string> read_tape_grid(const GridReads& reads);

// From the tape's file name when it holds a timestamp, else from the first record of its Times variable.
common::Result<ValidTime, std::string> read_valid_time(const netcdf::NetcdfFile& tape);

// `message`, a line about the contents of the tape at `path`, with the path in front (shown with invalid
// UTF-8 replaced) unless the line begins with it already, as a failed lookup's and an absent variable's
// do: a frame that reads two tapes says which one a line is about.
std::string naming_the_tape(std::string message, const std::string& path);
template <typename T>
common::Result<T, std::string> name_the_tape(common::Result<T, std::string> r, const std::string& path) {
  if (r.ok()) return r;
  return common::err(naming_the_tape(std::move(r).error(), path));
}

}  // namespace velmora
