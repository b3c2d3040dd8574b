// NdArray<T>: an owned n-dimensional array in row-major order with its shape.
// A shape without axes is a scalar (one value); the value count always equals the product of the shape.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "common/result.h"

namespace common {

// Why values could not be given a shape. One fixed text, whatever the shapes involved.
struct ShapeError {
  static constexpr const char* kText = "incompatible shape: the value count does not match the array shape";
  std::string message() const { return kText; }
};

template <typename T>
class NdArray {
 public:
  NdArray() : shape_{0} {}

  // The only way to give values a shape: the product of the shape must equal the value count.
  static Result<NdArray, ShapeError> from_shape_vec(std::vector<uint64_t> shape, std::vector<T> values) {
    auto n = checked_product(shape);
    if (!n || *n != values.size()) return err(ShapeError{});
    NdArray a;
    a.shape_ = std::move(shape);
    a.values_ = std::move(values);
    return a;
  }

  const std::vector<uint64_t>& shape() const { return shape_; }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const std::vector<T>& values() const { return values_; }
  const T* data() const { return values_.data(); }
  const T& operator[](size_t i) const { return values_[i]; }
  // Hands the values over, leaving an empty array of shape [0].
  std::vector<T> take_values() && {
    shape_ = {0};
    return std::move(values_);
  }

 private:
  std::vector<uint64_t> shape_;
  std::vector<T> values_;
};

using ArrayF64 = NdArray<double>;

// The values of a typed array as f64 in `out`: moved over when they are f64 already, widened otherwise.
template <typename T>
void widen_values_into(NdArray<T>&& typed, std::vector<double>& out) {
  if constexpr (std::is_same_v<T, double>) {
    out = std::move(typed).take_values();
  } else {
    const std::vector<T>& values = typed.values();
    out.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<double>(values[i]);
  }
}

}  // namespace common
