// ChunkWindow: the inclusive rectangle of chunk coordinates (element offset / chunk dimension) that a
// selection touches, by which every chunk index restricts a listing, and its row-major enumeration. In
// namespace hdf5, as chunk_location.h is: the name a read gives the chunks it touches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace hdf5 {

// One entry per dataset axis in both; a chunk lies in the window when every coordinate c[i] has
// first[i] <= c[i] <= last[i].
struct ChunkWindow {
  std::vector<uint64_t> first;
  std::vector<uint64_t> last;
};

// Calls fn(coordinate) for every chunk coordinate of the window, row-major (last axis fastest).
template <typename Fn>
void for_each_window_coord(std::span<const uint64_t> first, std::span<const uint64_t> last, Fn&& fn) {
  const size_t r = first.size();
  std::vector<uint64_t> c(first.begin(), first.end());
  if (r == 0) {
    fn(std::span<const uint64_t>(c));
    return;
  }
  for (;;) {
    fn(std::span<const uint64_t>(c));
    size_t k = r;
    while (k-- > 0) {
      if (c[k] < last[k]) {
        ++c[k];
        break;
      }
      c[k] = first[k];
      if (k == 0) return;
    }
  }
}

}  // namespace hdf5
