#include "hdf5/messages/attribute.h"

#include <fmt/format.h>

#include "common/checked.h"

namespace hdf5 {

namespace {

uint64_t round_up_to_8(uint64_t n) { return (n + 7) / 8 * 8; }

}  // namespace

Result<Attribute> Attribute::parse(ByteCursor& c, uint8_t length_size, uint64_t length) {
  const size_t start = c.pos();
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version < 1 || version > 3) return err(Hdf5Error::UnsupportedAttributeMessageVersion(version));
  ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());  // reserved in version 1
  ASSIGN_OR_RETURN(uint16_t name_size, c.read_u16());
  ASSIGN_OR_RETURN(uint16_t type_size, c.read_u16());
  ASSIGN_OR_RETURN(uint16_t space_size, c.read_u16());
  if (version == 3) RETURN_IF_ERROR(c.skip(1));  // character set of the name
  const bool padded = version == 1;

  size_t field = c.pos();
  ASSIGN_OR_RETURN(std::string name, c.read_fixed_string(name_size));
  if (padded) RETURN_IF_ERROR(c.advance_to(field, round_up_to_8(name_size)));

  // A shared datatype or dataspace field holds a reference to another object, not an encoding. The HDF5
  // library sets these flags in version 2 as well; decoding such a field as a full encoding would give a
  // wrong type, so version 2 is treated like version 3. Only this attribute is unreadable: the header that
  // holds it, and its other messages, read as usual.
  if (version >= 2 && (flags & 0x03)) {
    RETURN_IF_ERROR(c.advance_to(start, length));
    Attribute a{std::move(name), Datatype::String{StringSize::Variable()}, Dataspace{}, {}};
    a.unreadable = fmt::format("shared datatype/dataspace in attribute v{} is not supported", version);
    return a;
  }

  field = c.pos();
  ASSIGN_OR_RETURN(auto typed, parse_datatype_message(c, type_size));
  if (padded) RETURN_IF_ERROR(c.advance_to(field, round_up_to_8(type_size)));

  field = c.pos();
  ASSIGN_OR_RETURN(Dataspace space, Dataspace::parse(c, length_size, space_size));
  if (padded) RETURN_IF_ERROR(c.advance_to(field, round_up_to_8(space_size)));

  const auto count = space.element_count();
  const auto bytes = count ? common::checked_mul(*count, typed.second) : std::nullopt;
  if (!bytes) return err(Hdf5Error::InvalidData("attribute data size exceeds 64 bits"));
  std::vector<uint8_t> data;
  if (*bytes != 0) {
    ASSIGN_OR_RETURN(auto raw, c.read_bytes(*bytes));
    data.assign(raw.begin(), raw.end());
  }
  RETURN_IF_ERROR(c.advance_to(start, length));
  return Attribute{std::move(name), std::move(typed.first), std::move(space), std::move(data), {}};
}

}  // namespace hdf5
