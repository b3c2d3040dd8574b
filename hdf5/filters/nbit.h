// The N-bit filter (filter 5): only the significant bits of every value were stored, packed without gaps;
// decoding puts each value's bits back in place in a full-width element and leaves the other bits zero.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "hdf5/filters/filter_support.h"

namespace hdf5 {

// Reads the packed stream most significant bit first and never realigns between values or elements.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next n bits (n ≤ 8), the first read highest; n = 0 gives 0.
  common::Result<uint8_t, Hdf5Error> read_bits(unsigned n);

 private:
  std::span<const uint8_t> bytes_;
  size_t index_ = 0;
  unsigned bits_left_ = 8;  // unread bits of bytes_[index_]
};

// The element type as the writer described it in the client data.
struct NbitTypeDescriptor {
  enum class Kind : uint8_t { Atomic = 1, Array = 2, Compound = 3, NoOp = 4 };
  using Member = std::pair<uint32_t, std::unique_ptr<NbitTypeDescriptor>>;  // byte offset, member type

  Kind kind = Kind::NoOp;
  uint32_t size = 0;  // bytes
  // Atomic only.
  uint32_t byte_order = 0;  // 0 little-endian, 1 big-endian
  uint32_t precision = 0;   // significant bits
  uint32_t offset = 0;      // bit position of the lowest significant bit
  std::unique_ptr<NbitTypeDescriptor> base;  // Array only
  std::vector<Member> members;               // Compound only
  // Stream bits one value of this type takes, saturating. A part that takes none writes nothing either.
  uint64_t packed_bits = 0;

  // Parses the descriptor at client_data[*position], advancing the position past it. Types nest at most
  // kMaxNesting deep, which keeps the recursion of parsing and decoding off the end of a worker's stack.
  static constexpr int kMaxNesting = 64;
  static common::Result<std::unique_ptr<NbitTypeDescriptor>, Hdf5Error> parse(
      std::span<const uint32_t> client_data, size_t* position, int depth = 0);
  // The checks of an atomic type's parameters.
  static common::Result<void, Hdf5Error> validate(uint32_t size, uint32_t precision, uint32_t offset);
};

// client_data[*position] with the position advanced, or FilterPipelineError "{name} is missing".
common::Result<uint32_t, Hdf5Error> next_client_value(std::span<const uint32_t> client_data, size_t* position,
                                                      const char* name);

// Writes one element of `descriptor` at byte `offset` of `output` from the stream. With `skip_empty`, parts
// that take no stream bits are passed over instead of visited (they would write nothing).
common::Result<void, Hdf5Error> nbit_decode(const NbitTypeDescriptor& descriptor, std::span<uint8_t> output,
                                            uint64_t offset, BitReader& reader, bool skip_empty = false);

// Client data: value count, no-op flag, element count, then the type descriptor. The output (element count
// × type size) is held to decoded_size_limit(chunk_bytes).
FilterOutput nbit_filter(std::span<const uint8_t> input, std::span<const uint32_t> client_data,
                         uint64_t chunk_bytes);

}  // namespace hdf5
