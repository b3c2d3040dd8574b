/*
 * Resolves a variable-length element to its bytes. read_vlen_element splits the element into
 * length, collection address and object index, loads the collection, finds the object and cuts its
 * data to the wanted length. A collection is read in two steps, first the prefix for its size and
 * then the whole, and parsed into objects that own copies of their data. Nothing is cached here,
 * so each non-null element reads its collection again.
 */
#include "hdf5/format/global_heap.h"

#include <algorithm>
#include <cstring>

#include "common/checked.h"
#include "common/bytes.h"

namespace hdf5 {

namespace {

constexpr uint64_t round_up8(uint64_t n) { return (n + 7) / 8 * 8; }

// Leaves the cursor just after the size field, before any header padding. The size counts from the
// signature, as parse uses it.
Result<uint64_t> read_collection_prefix(ByteCursor& cur, uint8_t length_size) {
  ASSIGN_OR_RETURN(auto sig, cur.read_bytes(4));
  if (std::memcmp(sig.data(), "GCOL", 4) != 0) return err(Hdf5Error::InvalidGlobalHeapSignature());
  ASSIGN_OR_RETURN(uint8_t version, cur.read_u8());
  if (version != 1) return err(Hdf5Error::UnsupportedGlobalHeapVersion(version));
  RETURN_IF_ERROR(cur.skip(3));
  return cur.read_length(length_size);
}

}  // namespace

Result<GlobalHeapCollection> GlobalHeapCollection::parse(ByteCursor& cur, uint8_t length_size) {
  const uint64_t start = cur.pos();
  ASSIGN_OR_RETURN(uint64_t size, read_collection_prefix(cur, length_size));
  // The collection ends at start + size, but never beyond the bytes the cursor holds.
  const uint64_t have = cur.len() - start;
  const uint64_t end = start + std::min(size, have);
  // The collection header and every object header are padded to a multiple of 8 bytes, which matters
  // when the size of lengths is 2 or 4.
  const uint64_t header_padding = round_up8(8 + uint64_t{length_size}) - (8 + uint64_t{length_size});
  // With 4-byte lengths, 12 bytes of fields are padded by 4 to 16; with 8-byte lengths the 16
  // bytes need none.
  const uint64_t object_header = round_up8(8 + uint64_t{length_size});
  GlobalHeapCollection out;
  if (header_padding > end - cur.pos()) return out;
  RETURN_IF_ERROR(cur.skip(header_padding));
  // Too little room for another object header also ends the list, without an error. The first
  // comparison keeps the unsigned subtraction from wrapping.
  while (cur.pos() <= end && end - cur.pos() >= object_header) {
    ASSIGN_OR_RETURN(uint16_t index, cur.read_u16());
    if (index == 0) break;  // the free-space object ends the list
    GlobalHeapObject obj;
    obj.index = index;
    ASSIGN_OR_RETURN(obj.reference_count, cur.read_u16());
    RETURN_IF_ERROR(cur.skip(4));
    ASSIGN_OR_RETURN(uint64_t object_size, cur.read_length(length_size));
    RETURN_IF_ERROR(cur.skip(header_padding));
    const uint64_t left = end - cur.pos();
    if (object_size > left) return err(Hdf5Error::UnexpectedEof(cur.pos() - start, object_size, left));
    ASSIGN_OR_RETURN(auto data, cur.read_bytes(object_size));
    obj.data.assign(data.begin(), data.end());
    // An object of 13 bytes is followed by 3 of padding, one of 16 by none. Padding cut off by the
    // end of the collection is left unread; the loop then stops, as less than a header remains.
    const uint64_t padding = (8 - object_size % 8) % 8;
    if (padding != 0 && padding <= end - cur.pos()) RETURN_IF_ERROR(cur.skip(padding));
    out.objects.push_back(std::move(obj));
  }
  return out;
}

// The pointer refers into objects, so it is valid only while the collection lives and that vector
// is unchanged.
const GlobalHeapObject* GlobalHeapCollection::find(uint16_t index) const {
  for (const auto& o : objects) {
    if (o.index == index) return &o;
  }
  return nullptr;
}

Result<GlobalHeapCollection> read_global_heap_object(const Storage& storage, uint64_t address,
                                                                        uint8_t length_size) {
  ASSIGN_OR_RETURN(ByteView head, storage.read_at(address, 8 + uint64_t{length_size}));
  ByteCursor hc(head.as_slice());
  ASSIGN_OR_RETURN(uint64_t size, read_collection_prefix(hc, length_size));
  // Starts at the signature again, because parse expects the cursor there and takes the prefix
  // itself.
  ASSIGN_OR_RETURN(ByteView whole, storage.read_at(address, size));
  ByteCursor cur(whole.as_slice());
  return GlobalHeapCollection::parse(cur, length_size);
}

// The fields of a stored variable-length element; absent when the element is too short.
std::optional<VlenReference> parse_vlen_reference(std::span<const uint8_t> element, uint8_t offset_size) {
  if (element.size() < uint64_t{offset_size} + 8) return std::nullopt;
  ByteCursor cur(element);
  auto length = cur.read_u32();
  auto address = cur.read_offset(offset_size);
  auto index = cur.read_u32();
  if (!length.ok() || !address.ok() || !index.ok()) return std::nullopt;
  return VlenReference{*length, *address, *index};
}

// The length counts base elements: a sequence of n 4-byte integers holds 4n bytes.
std::vector<uint8_t> element_bytes(const GlobalHeapObject& obj, uint32_t length, uint64_t base_size) {
  // With length 3 and base size 4 the result is 12 bytes, or 10 if the object has only 10.
  // Saturating keeps an overflowing product from wrapping to a small count.
  const uint64_t want = common::saturating_mul(uint64_t{length}, base_size);
  const size_t n = std::min<uint64_t>(want, obj.data.size());
  return std::vector<uint8_t>(obj.data.begin(), obj.data.begin() + n);
}

std::optional<std::vector<uint8_t>> read_vlen_element(std::span<const uint8_t> element, const Storage& storage,
                                                      uint8_t offset_size, uint8_t length_size, uint64_t base_size) {
  const auto ref = parse_vlen_reference(element, offset_size);
  if (!ref) return std::nullopt;
  const uint16_t object = static_cast<uint16_t>(ref->object_index & 0xFFFF);
  // Tested after masking and before any read: parse ends its list at index 0, so that index can
  // name no object and the element is taken as null.
  if (is_undefined_address(ref->collection_address, offset_size) || object == 0) return std::vector<uint8_t>{};
  auto collection = read_global_heap_object(storage, ref->collection_address, length_size);
  if (!collection.ok()) return std::nullopt;
  const GlobalHeapObject* obj = collection->find(object);
  if (!obj) return std::nullopt;
  return element_bytes(*obj, ref->length, base_size);
}

}  // namespace hdf5
