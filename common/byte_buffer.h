// A byte vector that a size alone leaves unwritten: for buffers a decoder overwrites whole (an inflated
// chunk, an unshuffled one), where the zeros a std::vector writes on resize would be written over at once.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

// The standard allocator, except that elements a container adds without a value (resize, a sized
// constructor) are default-initialised: trivial types stay unwritten. Elements given a value are built
// from it as usual.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

template <typename T, typename U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
  return true;
}

// Bytes whose every element the code that sizes them writes next: `resize(n)` adds n unwritten bytes.
// Whoever hands such bytes on writes each of them first.
using ByteBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace common
