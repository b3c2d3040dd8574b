// Attributes as the rest of the system takes them: every attribute of an object header, from compact
// storage (attribute messages) and dense storage (a fractal heap indexed by version 2 B-trees), with
// variable-length byte strings fetched from the global heap, and the decoding of attribute values as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hdf5/file/file.h"
#include "hdf5/messages/attribute.h"
#include "hdf5/messages/datatype.h"
#include "hdf5/messages/header_message.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct ResolvedAttribute {
  std::string name;
  std::vector<uint64_t> shape;  // [0] for a null dataspace, [] for a scalar, else the dims
  std::vector<uint8_t> data;    // the stored bytes, or a variable-length byte string's own bytes
  Datatype datatype;
  // Why the value cannot be read (see Attribute::unreadable), or empty; read_string then fails with it.
  std::string unreadable{};

  uint64_t element_count() const;
};

// Compact attributes in message order, then the dense ones in index order (the name index, or the
// creation-order index when the name index cannot be read). A damaged index (its checksum fails), a
// heap object that cannot be fetched and an attribute that does not parse fail the whole listing: an
// attribute passed over would read as absent.
Result<std::vector<Attribute>> collect_attributes(const std::vector<HeaderMessage>& messages, const Hdf5File& file);

// The attribute with a variable-length byte string (one element) replaced by the string's bytes; other
// values are copied as stored. An unresolvable string keeps its stored reference. Never fails.
ResolvedAttribute resolve_vlen_string(const Attribute& attribute, const Hdf5File& file);

// What text decoding does with bytes that are not UTF-8: refuse them, or take each invalid sequence as
// U+FFFD (the way character bytes of a classic NetCDF file are taken).
enum class Utf8Rule { Strict, Replace };

// The attribute's value as text (the first element of a fixed string).
Result<std::string> read_string(const ResolvedAttribute& attribute, Utf8Rule rule = Utf8Rule::Strict);

Result<std::string> decode_fixed_string(std::span<const uint8_t> bytes, StringPadding padding,
                                        Utf8Rule rule = Utf8Rule::Strict);
Result<std::string> decode_c_string(std::span<const uint8_t> bytes, Utf8Rule rule = Utf8Rule::Strict);

}  // namespace hdf5
