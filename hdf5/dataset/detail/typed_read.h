// What the typed reads share beside the copy loop (slice_copy.h): whether a dataset's elements are a
// native type's values as stored, the shaping of a result, and the guard that turns an allocation a
// result too large for memory cannot make into an error. Inside the dataset reader only.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "common/ndarray.h"
#include "hdf5/dataset/detail/description.h"
#include "hdf5/dataset/detail/selection.h"

namespace hdf5::detail {

// A native element type as the datatype checks see it: its name in a type error, its size, its class.
struct NativeType {
  const char* name;
  uint64_t size;
  bool floating;
};

template <typename T>
constexpr NativeType native_type() {
  const char* name = "f64";
  if constexpr (std::is_same_v<T, uint8_t>) name = "u8";
  else if constexpr (std::is_same_v<T, int8_t>) name = "i8";
  else if constexpr (std::is_same_v<T, uint16_t>) name = "u16";
  else if constexpr (std::is_same_v<T, int16_t>) name = "i16";
  else if constexpr (std::is_same_v<T, uint32_t>) name = "u32";
  else if constexpr (std::is_same_v<T, int32_t>) name = "i32";
  else if constexpr (std::is_same_v<T, uint64_t>) name = "u64";
  else if constexpr (std::is_same_v<T, int64_t>) name = "i64";
  else if constexpr (std::is_same_v<T, float>) name = "f32";
  return NativeType{name, sizeof(T), std::is_floating_point_v<T>};
}

// Whether the datatype is the native type's class and size, and its byte order; a type error otherwise. A
// fixed-point type whose value bits would reach past its container is refused: it places no value.
Result<ByteOrder> check_type(const Datatype& t, NativeType native);

// The integer type whose value does not fill its container, or nothing.
const Datatype::FixedPoint* reduced_precision(const Datatype& t);

// Container bytes are copied as they are only where each one is its value: native order, all bits.
bool is_native(const Dataset& d, NativeType native);
template <typename T>
bool is_native(const Dataset& d) {
  return is_native(d, native_type<T>());
}

// "{prefix}: ShapeError/<kind>: <description>", the numeric array's account of a shape that does not fit.
Hdf5Error shape_error(std::span<const uint64_t> shape, const char* prefix);

template <typename T>
Result<common::NdArray<T>> shaped(std::vector<uint64_t> shape, std::vector<T> values, const char* prefix) {
  auto a = common::NdArray<T>::from_shape_vec(shape, std::move(values));
  if (!a.ok()) return err(shape_error(shape, prefix));
  return std::move(a).value();
}

inline bool undefined(const Dataset& d, uint64_t address) {
  return is_undefined_address(address, file_of(d).offset_size());
}

// `count` elements of `bytes`, as stored, to typed values in the result's shape: byte order and the value
// bits of a reduced precision integer applied; short data leaves zero bytes behind it.
template <typename T>
Result<common::NdArray<T>> decode_elements(const Dataset& d, std::span<const uint8_t> bytes, uint64_t count,
                                           std::vector<uint64_t> shape);
// `count` fill values as typed values: the result of a read that no stored data reaches.
template <typename T>
Result<common::NdArray<T>> fill_result(const Dataset& d, uint64_t count, std::vector<uint64_t> shape);

// Result sizes come from the file's dimensions: one too large for memory is an error, not an exception.
Hdf5Error allocation_error();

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

// The types every typed read is made for.
#define HDF5_FOR_EACH_NATIVE(X) \
  X(uint8_t)                    \
  X(int8_t)                     \
  X(uint16_t)                   \
  X(int16_t)                    \
  X(uint32_t)                   \
  X(int32_t)                    \
  X(uint64_t)                   \
  X(int64_t)                    \
  X(float)                      \
  X(double)

}  // namespace hdf5::detail
