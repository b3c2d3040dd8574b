/*
 * Decodes a data layout message into one of three storage forms: compact bytes, a contiguous block
 * or a chunk index. DataLayout::parse reads the version byte and hands the cursor to the reader
 * for that version group, which writes its result through a reference to the layout's variant.
 * Chunked layouts of versions 4 and 5 go through parse_chunk_index_params, which may run twice
 * over the same bytes for version 4. Fields have no tags, so each must be read or skipped in
 * exactly the stored order.
 */
#include "hdf5/messages/data_layout.h"

#include <string_view>

#include "common/checked.h"

namespace hdf5 {

namespace {

Result<std::vector<uint32_t>> read_dims32(ByteCursor& c, unsigned count) {
  std::vector<uint32_t> dims;
  dims.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(uint32_t d, c.read_u32());
    dims.push_back(d);
  }
  return dims;
}

Result<std::vector<uint8_t>> read_data(ByteCursor& c, uint64_t n) {
  ASSIGN_OR_RETURN(auto bytes, c.read_bytes(n));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Splits the trailing element size off the stored dimensions: {10, 20, 4} becomes dims {10, 20}
// with element_size 4. An empty list leaves dims empty and element_size 0.
DataLayout::Chunked chunked_from(std::vector<uint32_t> all, ChunkIndexKind index, uint64_t address) {
  DataLayout::Chunked ch;
  if (!all.empty()) {
    ch.element_size = all.back();
    all.pop_back();
  }
  ch.dims = std::move(all);
  ch.index = std::move(index);
  ch.address = address;
  return ch;
}

// Here the rank comes before the class, the reverse of version 3. The dimensions are stored for
// every class, so they are read before the switch even for compact data, which drops them; an
// unknown class is refused only after that.
Result<void> parse_v1_v2(ByteCursor& c, uint8_t o, DataLayout::Variant& out) {
  ASSIGN_OR_RETURN(uint8_t rank, c.read_u8());
  ASSIGN_OR_RETURN(uint8_t cls, c.read_u8());
  RETURN_IF_ERROR(c.skip(5));
  uint64_t address = 0;
  // Compact data sits in the message itself and has no address field; reading one would shift
  // everything after it.
  if (cls != 0) {
    ASSIGN_OR_RETURN(address, c.read_offset(o));
  }
  ASSIGN_OR_RETURN(std::vector<uint32_t> dims, read_dims32(c, rank));
  switch (cls) {
    case 0: {
      ASSIGN_OR_RETURN(uint32_t size, c.read_u32());
      ASSIGN_OR_RETURN(auto data, read_data(c, size));
      out = DataLayout::Compact{std::move(data)};
      return {};
    }
    case 1: {
      // The last dimension is the element size, so the product is the byte count.
      auto size = common::checked_product(dims);
      if (!size) return err(Hdf5Error::InvalidData("contiguous layout size exceeds 64 bits"));
      out = DataLayout::Contiguous{address, *size};
      return {};
    }
    case 2:
      out = chunked_from(std::move(dims), ChunkIndexKind{ChunkIndexKind::BTreeV1{}}, address);
      return {};
    default:
      return err(Hdf5Error::UnsupportedLayoutClass(cls));
  }
}

// Tells whether a failed version 4 decode may come from a wrong dimension width. Misplaced reads
// tend to land on a bad index type byte or run off the end, and an integer width error may vanish
// once the width changes. Other errors are reported as they are.
bool retryable(const Hdf5Error& e) {
  using K = Hdf5Error::Kind;
  if (e.kind() == K::UnsupportedChunkIndexingType || e.kind() == K::UnexpectedEof) return true;
  return e.cause() == Hdf5Error::Cause::IntegerWidth;
}

// The class byte comes first in these versions. Compact and contiguous return from inside the
// switch; only the chunked class breaks out to the code below it. Compact sizes take 2 bytes here
// against 4 in versions 1 and 2.
Result<void> parse_v3_to_v5(ByteCursor& c, uint8_t version, uint8_t o, uint8_t l, DataLayout::Variant& out) {
  ASSIGN_OR_RETURN(uint8_t cls, c.read_u8());
  switch (cls) {
    case 0: {
      ASSIGN_OR_RETURN(uint16_t size, c.read_u16());
      ASSIGN_OR_RETURN(auto data, read_data(c, size));
      out = DataLayout::Compact{std::move(data)};
      return {};
    }
    case 1: {
      ASSIGN_OR_RETURN(uint64_t address, c.read_offset(o));
      // A length field: files with 4-byte lengths store the block size in 4 bytes.
      ASSIGN_OR_RETURN(uint64_t size, c.read_length(l));
      out = DataLayout::Contiguous{address, size};
      return {};
    }
    case 2:
      break;
    default:
      return err(Hdf5Error::UnsupportedLayoutClass(cls));
  }
  if (version == 3) {
    ASSIGN_OR_RETURN(uint8_t rank, c.read_u8());
    ASSIGN_OR_RETURN(uint64_t address, c.read_offset(o));
    ASSIGN_OR_RETURN(std::vector<uint32_t> dims, read_dims32(c, rank));
    out = chunked_from(std::move(dims), ChunkIndexKind{ChunkIndexKind::BTreeV1{}}, address);
    return {};
  }
  // Taken just past the class byte, so a second try starts again at the flags byte.
  const size_t start = c.pos();
  auto first = parse_chunk_index_params(c, o, l, version, 0);
  // Take a stated width of 1 with sizes 10 and 8 stored in two bytes each, 0A 00 08 00. The first
  // pass reads 10 and 0, then takes 08 as the index type and fails; the second reads 10 and 8.
  // Version 5 gets one pass only.
  if (!first.ok() && version == 4 && retryable(first.error())) {
    // Some writers of layout version 4 stored the dimension sizes one byte wider than they state.
    c.set_pos(start);
    first = parse_chunk_index_params(c, o, l, version, 1);
  }
  // After a second try this is the second error; the first one is dropped.
  if (!first.ok()) return err(std::move(first).error());
  // Nothing is split off here as chunked_from does, so element_size stays 0.
  DataLayout::Chunked ch;
  ch.dims = std::move(first->dims);
  ch.index = std::move(first->index);
  ch.address = first->address;
  ch.flags = first->flags;
  out = std::move(ch);
  return {};
}

}  // namespace

// An error leaves the cursor wherever reading stopped, so a caller that wants another try must
// restore the position itself.
Result<ChunkIndexParams> parse_chunk_index_params(ByteCursor& c, uint8_t o, uint8_t l, uint8_t version,
                                                  unsigned width_adjust) {
  ChunkIndexParams p;
  ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
  p.flags = flags;
  ASSIGN_OR_RETURN(uint8_t rank, c.read_u8());
  ASSIGN_OR_RETURN(uint8_t width, c.read_u8());
  p.dims.reserve(rank);
  for (unsigned i = 0; i < rank; ++i) {
    ASSIGN_OR_RETURN(uint64_t d, c.read_uint(width + width_adjust));
    p.dims.push_back(static_cast<uint32_t>(d));
  }
  // With 8-byte offsets and 4-byte lengths this is 8 for version 5 and 4 for version 4. Only the
  // two array indexes keep it.
  const uint8_t field_width = version == 5 ? o : l;
  ASSIGN_OR_RETURN(uint8_t type, c.read_u8());
  switch (type) {
    case 1: {
      ChunkIndexKind::SingleChunk sc{};
      // The two filter fields are stored only when this bit is set. Without it they keep the zeros
      // from the braces above, and the next bytes are already the address.
      if (flags & 0x02) {
        // A length field, like the contiguous size.
        ASSIGN_OR_RETURN(sc.filtered_size, c.read_length(l));
        ASSIGN_OR_RETURN(sc.filter_mask, c.read_u32());
      }
      p.index.value = sc;
      break;
    }
    case 2:
      p.index.value = ChunkIndexKind::Implicit{};
      break;
    case 3: {
      ChunkIndexKind::FixedArray fa{};
      ASSIGN_OR_RETURN(fa.page_bits, c.read_u8());
      fa.field_width = field_width;
      p.index.value = fa;
      break;
    }
    case 4: {
      ChunkIndexKind::ExtensibleArray ea{};
      ASSIGN_OR_RETURN(ea.max_bits, c.read_u8());
      ASSIGN_OR_RETURN(ea.index_elements, c.read_u8());
      ASSIGN_OR_RETURN(ea.min_pointers, c.read_u8());
      ASSIGN_OR_RETURN(ea.min_elements, c.read_u8());
      RETURN_IF_ERROR(c.skip(1));  // page bits
      ea.field_width = field_width;
      p.index.value = ea;
      break;
    }
    case 5:
      // Four bytes of node size and one for each percent.
      RETURN_IF_ERROR(c.skip(6));  // node size, split and merge percents
      p.index.value = ChunkIndexKind::BTreeV2{};
      break;
    default:
      return err(Hdf5Error::UnsupportedChunkIndexingType(type));
  }
  // The address follows the parameters of the index type, so each case above must consume exactly
  // its own bytes.
  ASSIGN_OR_RETURN(p.address, c.read_offset(o));
  return p;
}

// No message length is passed in, so the cursor stops after the last field read and not
// necessarily at the message's end.
Result<DataLayout> DataLayout::parse(ByteCursor& c, uint8_t o, uint8_t l) {
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  DataLayout layout;
  if (version == 1 || version == 2) {
    RETURN_IF_ERROR(parse_v1_v2(c, o, layout.value));
  } else if (version >= 3 && version <= 5) {
    RETURN_IF_ERROR(parse_v3_to_v5(c, version, o, l, layout.value));
  } else {
    return err(Hdf5Error::UnsupportedLayoutVersion(version));
  }
  return layout;
}

}  // namespace hdf5
