#include "hdf5/format/fractal_heap.h"

#include <cstring>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/checked.h"
#include "hdf5/format/btree_v2.h"
#include "hdf5/base/storage.h"
#include "hdf5/base/checksum.h"

namespace hdf5 {
namespace {

// ID types, bits 4-5 of the first byte. Huge objects are 1 and tiny ones 2: the library writes the IDs of
// attributes too large for a managed block (several kilobytes of netCDF history, say) with 0x10.
constexpr uint8_t kManagedId = 0;
constexpr uint8_t kHugeId = 1;
constexpr uint8_t kTinyId = 2;
// Record type of the huge-object B-tree of a heap without I/O filters: address, length and object ID.
constexpr uint8_t kHugeObjectRecord = 1;
constexpr uint64_t kHeaderProbe = 256;
// The most of one block a fetch asks its HeapBlockSource for: an indirect block's entries, or a direct
// block of the sizes writers use (the HDF5 library's direct blocks stop at 64 KiB by default). A larger
// block is read in the parts a fetch needs, as without a source.
constexpr uint64_t kMaxWholeBlock = uint64_t{1} << 20;

Hdf5Error offset_not_found(uint64_t offset) {
  return Hdf5Error::InvalidData(fmt::format("fractal heap offset {} not found in doubling table", offset));
}

// Size of the blocks of row `row`: rows 0 and 1 hold blocks of the starting size, each later row doubles.
// Absent once the size no longer fits in 64 bits.
std::optional<uint64_t> row_block_size(uint64_t starting, uint64_t row) {
  if (row == 0) return starting;
  const uint64_t shift = row - 1;
  if (shift >= 64 || (shift > 0 && (starting >> (64 - shift)) != 0)) {
    return std::nullopt;
  }
  return starting << shift;
}

Result<std::vector<uint8_t>> read_bytes_at(const Storage& storage, uint64_t address, uint64_t length) {
  ASSIGN_OR_RETURN(ByteView view, storage.read_at(address, length));
  auto s = view.as_slice();
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

Result<FractalHeap> FractalHeap::read_header(const Storage& storage, uint64_t address,
                                                                uint8_t offset_size, uint8_t length_size) {
  const uint64_t file_len = storage.len();
  // A header that starts past the end of the file is asked for whole, so that the failed read says
  // what was wanted rather than a read of nothing.
  const uint64_t probe = address < file_len ? std::min(kHeaderProbe, file_len - address) : kHeaderProbe;
  ASSIGN_OR_RETURN(ByteView view, storage.read_at(address, probe));
  if (view.as_slice().size() < 4) return err(Hdf5Error::UnexpectedEof(0, 4, view.as_slice().size()));
  if (std::memcmp(view.as_slice().data(), "FRHP", 4) != 0) return err(Hdf5Error::InvalidFractalHeapSignature());

  auto parse = [&](std::span<const uint8_t> bytes, uint64_t* needed) -> Result<FractalHeap> {
    ByteCursor cur(bytes);
    FractalHeap h;
    h.offset_size = offset_size;
    h.length_size = length_size;
    RETURN_IF_ERROR(cur.skip(4));
    ASSIGN_OR_RETURN(uint8_t version, cur.read_u8());
    if (version != 0) return err(Hdf5Error::UnsupportedFractalHeapVersion(version));
    ASSIGN_OR_RETURN(h.heap_id_length, cur.read_u16());
    ASSIGN_OR_RETURN(h.filter_info_length, cur.read_u16());
    RETURN_IF_ERROR(cur.read_u8());  // flags
    ASSIGN_OR_RETURN(h.max_managed_object_size, cur.read_u32());
    ASSIGN_OR_RETURN(h.next_huge_object_id, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.huge_object_btree_address, cur.read_offset(offset_size));
    ASSIGN_OR_RETURN(h.free_space, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.free_space_manager_address, cur.read_offset(offset_size));
    ASSIGN_OR_RETURN(h.managed_space, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.allocated_managed_space, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.direct_block_iterator_offset, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.managed_object_count, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.huge_object_size, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.huge_object_count, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.tiny_object_size, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.tiny_object_count, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.table_width, cur.read_u16());
    ASSIGN_OR_RETURN(h.starting_block_size, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.max_direct_block_size, cur.read_length(length_size));
    ASSIGN_OR_RETURN(h.max_heap_size_bits, cur.read_u16());
    ASSIGN_OR_RETURN(h.starting_root_rows, cur.read_u16());
    ASSIGN_OR_RETURN(h.root_block_address, cur.read_offset(offset_size));
    ASSIGN_OR_RETURN(h.root_rows, cur.read_u16());
    if (h.filter_info_length != 0) {
      // Size of the filtered root direct block, its filter mask, then the encoded pipeline: all of it lies
      // under the checksum, so it is stepped over to reach the checksum.
      const uint64_t extra = uint64_t{length_size} + 4 + h.filter_info_length;
      *needed = cur.pos() + extra + 4;
      RETURN_IF_ERROR(cur.skip(extra));
    }
    const uint64_t covered = cur.pos();
    ASSIGN_OR_RETURN(uint32_t stored, cur.read_u32());
    const uint32_t computed = lookup3_hash(bytes.data(), covered);
    if (stored != computed) return err(Hdf5Error::ChecksumMismatch(stored, computed));
    return h;
  };

  uint64_t needed = 0;
  auto first = parse(view.as_slice(), &needed);
  // A heap with a long filter description can exceed the probe; read it again at its full size.
  if (!first.ok() && needed > view.as_slice().size()) {
    ASSIGN_OR_RETURN(ByteView whole, storage.read_at(address, needed));
    return parse(whole.as_slice(), &needed);
  }
  return first;
}

Result<FractalHeapBlock> FractalHeap::find_block(uint64_t address, uint64_t offset, const Storage& storage,
                                                 uint16_t rows, const HeapBlockSource* blocks) const {
  const uint64_t offset_bytes = (uint64_t{max_heap_size_bits} + 7) / 8;
  const uint64_t width = table_width;
  // Signature, header address and block offset, then one address per entry, rows first.
  const uint64_t entries_at = 5 + offset_size + offset_bytes;
  // The block up to the end of its entries, when the source has it whole: the signature and the entry are
  // then taken from it. Otherwise each is read on its own.
  std::shared_ptr<const std::vector<uint8_t>> whole;
  if (blocks != nullptr) {
    const uint64_t table = uint64_t{rows} * width * offset_size;  // below 2^35: both factors are 16-bit
    if (entries_at + table <= kMaxWholeBlock) whole = blocks->block(address, entries_at + table);
    if (whole && whole->size() != entries_at + table) whole.reset();
  }
  ByteView sig;
  std::span<const uint8_t> sb;
  if (whole) {
    sb = std::span<const uint8_t>(*whole).first(4);
  } else {
    ASSIGN_OR_RETURN(sig, storage.read_at(address, 4));
    sb = sig.as_slice();
  }
  if (std::memcmp(sb.data(), "FHIB", 4) != 0) {
    return err(Hdf5Error::InvalidData(fmt::format("expected FHIB signature at offset {:#x}, got [{}, {}, {}, {}]",
                                                  address, sb[0], sb[1], sb[2], sb[3])));
  }
  uint64_t start = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    const auto block = row_block_size(starting_block_size, r);
    if (!block || *block == 0) return err(offset_not_found(offset));
    for (uint64_t c = 0; c < width; ++c) {
      const auto end = common::checked_add(start, *block);
      if (!end) return err(offset_not_found(offset));
      if (offset >= start && offset < *end) {
        const uint64_t entry = r * width + c;
        const auto at = common::checked_add(address, entries_at + entry * offset_size);
        if (!at) return err(Hdf5Error::OffsetOutOfBounds(address));
        ByteView ev;
        std::span<const uint8_t> eb;
        if (whole) {
          eb = std::span<const uint8_t>(*whole).subspan(entries_at + entry * offset_size, offset_size);
        } else {
          ASSIGN_OR_RETURN(ev, storage.read_at(*at, offset_size));
          eb = ev.as_slice();
        }
        ByteCursor ec(eb);
        ASSIGN_OR_RETURN(uint64_t child, ec.read_offset(offset_size));
        if (is_undefined_address(child, offset_size)) return err(Hdf5Error::UndefinedAddress());
        if (*block > max_direct_block_size) {
          // An indirect child covering `block` bytes has the fewest rows k >= 1 with block < W·S·2^k.
          const auto base = common::checked_mul(width, starting_block_size);
          if (!base || *base == 0) return err(offset_not_found(offset));
          uint16_t k = 0;
          if (*block >= *base) {
            k = 1;
            // Stops too once W·S·2^k passes 64 bits, where it certainly exceeds the block size.
            while (k < 64 && (*base >> (64 - k)) == 0 && *block >= (*base << k)) ++k;
          }
          ASSIGN_OR_RETURN(FractalHeapBlock inner, find_block(child, offset - start, storage, k, blocks));
          inner.start += start;
          return inner;
        }
        return FractalHeapBlock{child, start, *block};
      }
      start = *end;
    }
  }
  return err(offset_not_found(offset));
}

Result<std::vector<uint8_t>> FractalHeap::object(std::span<const uint8_t> heap_id, const Storage& storage,
                                                 const HeapBlockSource* blocks) const {
  if (heap_id.empty()) return err(Hdf5Error::InvalidData("empty fractal heap ID"));
  const uint8_t type = (heap_id[0] >> 4) & 0x3;
  if (type == kTinyId) return err(Hdf5Error::Other("fractal heap tiny objects not yet supported"));
  if (type != kManagedId && type != kHugeId) {
    return err(Hdf5Error::InvalidData(fmt::format("unknown fractal heap ID type {}", type)));
  }
  if (filter_info_length != 0) {
    // Managed blocks and huge objects of such a heap are stored through its filters, which are not undone.
    return err(Hdf5Error::Other("fractal heap objects stored through I/O filters are not supported"));
  }
  if (type == kHugeId) {
    const auto rest = heap_id.subspan(1);
    if (rest.size() >= uint64_t{offset_size} + length_size) {
      // The ID is long enough to carry the object's address and length itself.
      ByteCursor cur(rest);
      ASSIGN_OR_RETURN(uint64_t addr, cur.read_offset(offset_size));
      ASSIGN_OR_RETURN(uint64_t len, cur.read_length(length_size));
      return read_bytes_at(storage, addr, len);
    }
    if (rest.empty()) return err(Hdf5Error::InvalidData("fractal heap huge object ID has no key bytes"));
    const uint64_t id = common::load_le_n(rest.data(), static_cast<unsigned>(std::min<size_t>(rest.size(), 8)));
    if (is_undefined_address(huge_object_btree_address, offset_size)) {
      return err(Hdf5Error::InvalidData(fmt::format("fractal heap huge object {} has no huge-object B-tree", id)));
    }
    ASSIGN_OR_RETURN(BTreeV2Header bt, BTreeV2Header::read(storage, huge_object_btree_address, offset_size,
                                                           length_size));
    if (bt.record_type != kHugeObjectRecord) {
      return err(Hdf5Error::InvalidData(
          fmt::format("fractal heap huge-object B-tree has record type {}, expected 1", bt.record_type)));
    }
    ASSIGN_OR_RETURN(auto records, collect_btree_v2_records(storage, bt, offset_size, length_size, nullptr));
    for (const auto& rec : records) {
      const auto* raw = std::get_if<BTreeV2Raw>(&rec);
      if (!raw) continue;
      ByteCursor rc(raw->bytes);
      ASSIGN_OR_RETURN(uint64_t addr, rc.read_offset(offset_size));
      ASSIGN_OR_RETURN(uint64_t len, rc.read_length(length_size));
      ASSIGN_OR_RETURN(uint64_t rec_id, rc.read_length(length_size));
      if (rec_id == id) return read_bytes_at(storage, addr, len);
    }
    return err(Hdf5Error::InvalidData(fmt::format("fractal heap huge object {} not found in its B-tree", id)));
  }

  const uint64_t offset_bytes = (uint64_t{max_heap_size_bits} + 7) / 8;
  if (offset_bytes > 8) {
    return err(Hdf5Error::InvalidData(
        fmt::format("fractal heap offsets of {} bits are not supported", max_heap_size_bits)));
  }
  if (heap_id.size() <= offset_bytes) {
    return err(Hdf5Error::InvalidData(
        fmt::format("fractal heap ID too short: need {} offset bytes after type byte, have {}", offset_bytes,
                    heap_id.size() - 1)));
  }
  const uint64_t offset = offset_bytes == 0 ? 0 : common::load_le_n(heap_id.data() + 1, offset_bytes);
  const auto length_field = heap_id.subspan(1 + offset_bytes);
  uint64_t length = 0;
  for (size_t i = length_field.size(); i-- > 0;) {
    if (i >= 8) {
      if (length_field[i] != 0) return err(Hdf5Error::InvalidData("fractal heap object length exceeds 64 bits"));
      continue;
    }
    length = (length << 8) | length_field[i];
  }
  if (length == 0) return std::vector<uint8_t>{};
  if (is_undefined_address(root_block_address, offset_size)) return err(Hdf5Error::UndefinedAddress());
  // A root direct block is taken at the starting size: an object beyond it is read on its own.
  FractalHeapBlock block{root_block_address, 0, starting_block_size};
  if (root_rows != 0) {
    ASSIGN_OR_RETURN(block, find_block(root_block_address, offset, storage, root_rows, blocks));
  }
  const uint64_t within = offset - block.start;
  const auto at = common::checked_add(block.address, within);
  if (!at) return err(Hdf5Error::OffsetOutOfBounds(block.address));
  // An object inside a direct block the source has whole is the same bytes of the file, taken from there.
  if (blocks != nullptr && block.size <= kMaxWholeBlock && within <= block.size && length <= block.size - within) {
    if (const auto whole = blocks->block(block.address, block.size); whole && whole->size() == block.size) {
      const auto first = whole->begin() + static_cast<std::ptrdiff_t>(within);
      return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
    }
  }
  return read_bytes_at(storage, *at, length);
}

}  // namespace hdf5
