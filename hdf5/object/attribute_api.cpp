/*
 * Gathers an object's attributes and turns their values into text. collect_attributes copies the
 * compact ones out of the header messages, then follows the attribute info to the dense ones:
 * index records give heap IDs, and each heap object is parsed as an attribute message.
 * resolve_vlen_string then swaps a heap reference for the bytes it leads to, and read_string
 * decodes the result, choosing the padding rule from the datatype. Failures while listing are
 * returned, while a failed resolution keeps the stored bytes without reporting it.
 */
#include "hdf5/object/attribute_api.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/utf8.h"
#include "hdf5/base/address.h"
#include "hdf5/file/vlen.h"
#include "hdf5/format/btree_v2.h"
#include "hdf5/file/heap_block_cache.h"
#include "hdf5/format/fractal_heap.h"
#include "hdf5/format/global_heap.h"

namespace hdf5 {
namespace {

// The view borrows the caller's bytes, so it must not outlive them; checked_text is where a copy
// is made.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<std::string> checked_text(std::string_view text, Utf8Rule rule) {
  if (rule == Utf8Rule::Replace) return common::utf8_lossy(text);
  if (auto fault = common::utf8_check(text)) {
    return err(Hdf5Error::InvalidData(fmt::format("invalid string data: {}", fault->message())));
  }
  return std::string(text);
}

std::string_view before_nul(std::string_view text) {
  const size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// A variable-length sequence of one-byte integers holding exactly one element.
bool is_vlen_byte_string(const Attribute& a) {
  const auto* vl = a.datatype.as<Datatype::VarLen>();
  if (!vl) return false;
  const auto* base = vl->base->as<Datatype::FixedPoint>();
  if (!base || base->size != 1) return false;
  // Empty dims mean one element only for a scalar; another kind with no dims is refused.
  if (a.dataspace.dims.empty()) return a.dataspace.kind == DataspaceKind::Scalar;
  const auto n = common::checked_product(a.dataspace.dims);
  return n && *n == 1;
}

// Control characters other than tab, line feed and carriage return, C1 controls included.
bool has_control_character(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < utf8.size()) {
      const auto n = static_cast<unsigned char>(utf8[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Looks at the root cause because context may have been wrapped around the error, as dense_records
// does before it asks.
bool is_checksum_failure(const Hdf5Error& e) { return e.root_cause().kind() == Hdf5Error::Kind::ChecksumMismatch; }

// The records of the first index that reads: the name index, else the creation-order index. An index
// whose checksum fails is damaged, not merely absent, and fails the listing: the other index would hide
// the damage. When no index reads, the name index's failure is returned.
Result<std::vector<BTreeV2Record>> dense_records(const AttributeInfo& info, const Storage& storage, uint8_t O,
                                                 uint8_t L) {
  struct Index {
    uint64_t address;
    const char* what;
  };
  std::vector<Index> indexes{{info.name_index_address, "attribute name index"}};
  if (info.creation_order_index_address) {
    indexes.push_back({*info.creation_order_index_address, "attribute creation-order index"});
  }
  std::optional<Hdf5Error> first_failure;
  for (const Index& index : indexes) {
    // An undefined address means the index does not exist, which is no failure; if that holds for
    // every index, the result is an empty list.
    if (is_undefined_address(index.address, O)) continue;
    // The lambda catches the early returns of the macro, so that a failed read lands in records
    // and the next index can be tried.
    auto records = [&]() -> Result<std::vector<BTreeV2Record>> {
      ASSIGN_OR_RETURN(BTreeV2Header header, BTreeV2Header::read(storage, index.address, O, L));
      return collect_btree_v2_records(storage, header, O, L, nullptr);
    }();
    if (records.ok()) return records;
    Hdf5Error failure = std::move(records).error().with_context(index.what);
    if (is_checksum_failure(failure)) return err(std::move(failure));
    if (!first_failure) first_failure.emplace(std::move(failure));
  }
  if (first_failure) return err(std::move(*first_failure));
  return std::vector<BTreeV2Record>{};
}

// Every attribute of the dense storage, in index order. A heap object that cannot be fetched or an
// attribute message that does not parse fails the listing, as a compact attribute message that does not
// parse fails its header.
Result<void> dense_attributes(const AttributeInfo& info, const Hdf5File& file, const FractalHeap& heap,
                              std::vector<Attribute>& out) {
  const uint8_t L = file.length_size();
  ASSIGN_OR_RETURN(std::vector<BTreeV2Record> records, dense_records(info, *file.storage, file.offset_size(), L));
  for (const auto& rec : records) {
    // Both index types carry the heap ID of the attribute; a record of another type leaves id null
    // and is passed over.
    const std::vector<uint8_t>* id = nullptr;
    if (const auto* r = std::get_if<BTreeV2AttributeName>(&rec)) id = &r->heap_id;
    if (const auto* r = std::get_if<BTreeV2AttributeCreationOrder>(&rec)) id = &r->heap_id;
    if (!id) continue;
    auto object = detail::heap_object(file, heap, *id);
    if (!object.ok()) return err(std::move(object).error().with_context("dense attribute storage"));
    ByteCursor cur(*object);
    // The whole heap object is taken as one attribute message, so its size serves as the message
    // length.
    auto attr = Attribute::parse(cur, L, object->size());
    if (!attr.ok()) return err(std::move(attr).error().with_context("dense attribute storage"));
    out.push_back(std::move(attr).value());
  }
  return {};
}

}  // namespace

uint64_t ResolvedAttribute::element_count() const {
  // Starting from 1 gives a scalar, whose shape is empty, one element; the shape [0] of a null
  // dataspace gives 0.
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

Result<std::vector<Attribute>> collect_attributes(const std::vector<HeaderMessage>& messages, const Hdf5File& file) {
  const Storage& storage = *file.storage;
  const uint8_t offset_size = file.offset_size(), length_size = file.length_size();
  std::vector<Attribute> out;
  std::optional<AttributeInfo> info;
  for (const auto& msg : messages) {
    if (const auto* a = msg.as<Attribute>()) out.push_back(*a);
    // If there are several attribute info messages, the last one counts.
    if (const auto* i = msg.as<AttributeInfo>()) info = *i;
  }
  if (!info || is_undefined_address(info->fractal_heap_address, offset_size)) return out;
  ASSIGN_OR_RETURN(FractalHeap heap, FractalHeap::read_header(storage, info->fractal_heap_address, offset_size,
                                                              length_size));
  RETURN_IF_ERROR(dense_attributes(*info, file, heap, out));
  return out;
}

ResolvedAttribute resolve_vlen_string(const Attribute& attribute, const Hdf5File& file) {
  ResolvedAttribute r{attribute.name, {}, {}, attribute.datatype, attribute.unreadable};
  switch (attribute.dataspace.kind) {
    case DataspaceKind::Null:
      r.shape = {0};
      break;
    case DataspaceKind::Scalar:
      break;
    case DataspaceKind::Simple:
      r.shape = attribute.dataspace.dims;
      break;
  }
  if (attribute.unreadable.empty() && is_vlen_byte_string(attribute)) {
    // On failure control falls through to the copy below, leaving the reference in place for
    // read_string to deal with.
    if (auto bytes = read_vlen_element(attribute.data, file)) {
      r.data = std::move(*bytes);
      return r;
    }
  }
  r.data = attribute.data;
  return r;
}

Result<std::string> decode_fixed_string(std::span<const uint8_t> bytes, StringPadding padding, Utf8Rule rule) {
  std::string_view text = as_text(bytes);
  switch (padding) {
    // The bytes 'a', 0, 'b', 0 become "a" here, but keep the inner NUL under NullPad, which strips
    // only the end.
    case StringPadding::NullTerminate:
      text = before_nul(text);
      break;
    case StringPadding::NullPad:
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      break;
    case StringPadding::SpacePad:
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      break;
  }
  return checked_text(text, rule);
}

Result<std::string> decode_c_string(std::span<const uint8_t> bytes, Utf8Rule rule) {
  return checked_text(before_nul(as_text(bytes)), rule);
}

Result<std::string> read_string(const ResolvedAttribute& attribute, Utf8Rule rule) {
  if (!attribute.unreadable.empty()) return err(Hdf5Error::InvalidData(attribute.unreadable));
  const std::span<const uint8_t> data(attribute.data);
  if (const auto* s = attribute.datatype.as<Datatype::String>()) {
    if (!s->size.is_variable()) {
      // Takes just the first element: with a size of 4 and 12 data bytes, 4 are used. The minimum
      // keeps first() in range when the data is shorter than the size.
      return decode_fixed_string(data.first(std::min<size_t>(s->size.bytes, data.size())), s->padding, rule);
    }
    if (data.size() < 12) return decode_fixed_string(data, s->padding, rule);
    // A variable-length string that was resolved holds its own bytes; one that was not holds a heap
    // reference, which is binary and then decoded as it stands.
    std::string_view candidate = as_text(data);
    if (s->padding == StringPadding::NullTerminate) candidate = before_nul(candidate);
    // NUL counts as a control character, so NUL-padded text fails this test and has its padding
    // stripped by the call below. Text that passes is valid UTF-8 already, so the rule has nothing
    // to decide.
    if (common::is_valid_utf8(candidate) && !has_control_character(candidate)) return std::string(candidate);
    return decode_fixed_string(data, s->padding, rule);
  }
  if (const auto* vl = attribute.datatype.as<Datatype::VarLen>()) {
    const auto* base = vl->base->as<Datatype::FixedPoint>();
    if (base && base->size == 1) return decode_c_string(data, rule);
  }
  // Other datatypes end here; numbers are not formatted as text.
  return err(Hdf5Error::TypeMismatch("String", attribute.datatype.debug_text()));
}

}  // namespace hdf5
