/*
 * Turns stored variable-length elements into bytes. `parse` only splits out the fields, `resolve`
 * gets the collection through the file's cache and finds the object in it, and `read_vlen_element`
 * runs both for callers that need just the value. Object references are decoded separately,
 * straight from the bytes given.
 */
#include "hdf5/file/vlen.h"

#include "hdf5/base/address.h"
#include "hdf5/file/file_caches.h"
#include "hdf5/format/global_heap.h"

namespace hdf5 {

std::span<const uint8_t> VlenValue::object() const {
  return object_ ? std::span<const uint8_t>(object_->data) : std::span<const uint8_t>();
}

std::vector<uint8_t> VlenValue::value(uint64_t base_size) const {
  return object_ ? element_bytes(*object_, length_, base_size) : std::vector<uint8_t>{};
}

std::optional<VlenElement> VlenElement::parse(std::span<const uint8_t> element, const Hdf5File& file) {
  const auto ref = parse_vlen_reference(element, file.offset_size());
  if (!ref) return std::nullopt;
  VlenElement out;
  out.file_ = &file;
  out.length_ = ref->length;
  out.collection_address_ = ref->collection_address;
  out.stored_index_ = ref->object_index;
  return out;
}

bool VlenElement::has_collection() const { return !is_undefined_address(collection_address_, file_->offset_size()); }

Result<VlenValue> VlenElement::resolve() const {
  VlenValue out;
  out.length_ = length_;
  if (!has_collection()) return out;
  ASSIGN_OR_RETURN(out.collection_, detail::global_heap_collection(*file_, collection_address_));
  // `object_` points into the collection, which `out` shares, so the pointer stays valid as long
  // as the value does.
  out.object_ = out.collection_->find(object_index());
  return out;
}

std::optional<std::vector<uint8_t>> read_vlen_element(std::span<const uint8_t> element, const Hdf5File& file,
                                                      uint64_t base_size) {
  const auto stored = VlenElement::parse(element, file);
  if (!stored) return std::nullopt;
  // Tested before `resolve`, so a null element gives a present, empty value, while an unreadable
  // collection or a missing object gives an absent one.
  if (stored->is_null()) return std::vector<uint8_t>{};
  auto value = stored->resolve();
  if (!value.ok() || !value->found()) return std::nullopt;
  return value->value(base_size);
}

std::vector<uint64_t> object_references(std::span<const uint8_t> bytes, const Hdf5File& file) {
  const uint8_t o = file.offset_size();
  std::vector<uint64_t> out;
  // The division rounds down: 20 bytes with 8-byte offsets hold 2 references, and the last 4 bytes
  // are left out.
  out.reserve(bytes.size() / o);
  ByteCursor cur(bytes);
  for (size_t i = 0; i < bytes.size() / o; ++i) {
    // The file opened, so its offsets have a width the cursor reads, and every reference is in `bytes`.
    out.push_back(*cur.read_offset(o));
  }
  return out;
}

}  // namespace hdf5
