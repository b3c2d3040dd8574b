// The one netCDF-4 read as f64: one selection of a numeric HDF5 dataset into a caller's buffer of f64
// values (read_f64). The element type is chosen once per call (one switch, over the ten numeric kinds);
// the read widens as it copies the rows out of the chunks where that pass is the whole read (a chunked
// dataset of native elements, every step 1, every chunk stored), and otherwise reads typed and widens
// after (64-bit integers round to nearest, ties to even). Around it, the two ways in: a variable's read,
// its element type from its NetCDF type (read_variable_f64), and a dataset's read, its element type from
// its datatype (read_dataset_slab_f64_into); each turns the HDF5 error into its own error once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/axis_selection.h"
#include "common/ndarray.h"
#include "common/result.h"
#include "hdf5/hdf5.h"
#include "netcdf/base/error.h"
#include "netcdf/base/types.h"

namespace netcdf::nc4 {

// The element type of a numeric read: one of the ten NcType kinds Byte .. Double (not Char).
using NumericKind = NcType::Kind;

// The path of a variable's dataset: its name without leading or trailing '/' (empty for a name of slashes).
std::string_view dataset_path(std::string_view name);

// The numeric kind the datatype is read as: fixed-point of 1, 2, 4 or 8 bytes and floating point of 4 or
// 8; nothing for every other datatype (enumerations included).
std::optional<NumericKind> numeric_kind(const hdf5::Datatype& datatype);
// Whether the NcType kind is one of the ten numeric kinds.
bool is_numeric_kind(NcType::Kind kind);

// One selection of `dataset`, its elements read as `kind`, into `out`, whose values it replaces (a buffer of
// the size already held is neither cleared nor faulted in again); returns the shape read. On the pool when
// given, else on the calling thread; a chunked read on the pool takes the chunks `planned` for it where a
// plan worked them out. On a failure `out` holds no meaning.
common::Result<std::vector<uint64_t>, hdf5::Hdf5Error> read_f64(const hdf5::Dataset& dataset, NumericKind kind,
                                                                const common::Selection& selection,
                                                                std::vector<double>& out, hdf5::WorkerPool* pool,
                                                                const hdf5::PlannedChunks* planned = nullptr);

// Why a variable's read failed: the error it reports, and the HDF5 error of the read itself where the
// failure came from reading the values (not from opening the dataset or from its type).
struct VariableReadFailure {
  NcError error;
  std::optional<hdf5::Hdf5Error> read_error;
};

// A netCDF-4 variable read as f64 into `out`, from its dataset as opened (the open's failure is the read's,
// as NcError::Hdf5): its element type from its NetCDF type (a type that is not numeric is TypeMismatch), the
// read on `pool` (the program's shared pool when null). On a failure `out` holds no meaning.
common::Result<std::vector<uint64_t>, VariableReadFailure> read_variable_f64(
    const hdf5::Result<hdf5::Dataset>& opened, const common::Selection& selection, std::vector<double>& out,
    hdf5::WorkerPool* pool, const hdf5::PlannedChunks* planned = nullptr);

// read_f64 with the kind from the dataset's datatype, on the pool (the program's shared pool when null):
// every failure, a datatype that is not numeric included, is Hdf5Read with the HDF5 error's text.
common::Result<std::vector<uint64_t>, NetcdfError> read_dataset_slab_f64_into(const hdf5::Dataset& dataset,
                                                                              const common::Selection& selection,
                                                                              std::vector<double>& out,
                                                                              hdf5::WorkerPool* pool = nullptr,
                                                                              const hdf5::PlannedChunks* planned = nullptr);

}  // namespace netcdf::nc4
