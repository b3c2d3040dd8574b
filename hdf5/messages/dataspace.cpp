/*
 * Decodes the dataspace message into its dimensions, optional maximum sizes and kind, and computes
 * the number of elements from them.
 */
#include "hdf5/messages/dataspace.h"

#include "common/checked.h"

namespace hdf5 {

Result<Dataspace> Dataspace::parse(ByteCursor& c, uint8_t length_size, uint64_t length) {
  const size_t start = c.pos();
  Dataspace ds;
  ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
  if (version != 1 && version != 2) return err(Hdf5Error::UnsupportedDataspaceVersion(version));
  ASSIGN_OR_RETURN(ds.rank, c.read_u8());
  ASSIGN_OR_RETURN(uint8_t flags, c.read_u8());
  // Version 1 stores no type byte, so the kind follows from the rank and is never Null.
  if (version == 1) {
    RETURN_IF_ERROR(c.skip(5));
    ds.kind = ds.rank == 0 ? DataspaceKind::Scalar : DataspaceKind::Simple;
  } else {
    ASSIGN_OR_RETURN(uint8_t type, c.read_u8());
    // The enum's order matches the stored values 0 to 2, so this check must come before the cast.
    if (type > 2) return err(Hdf5Error::InvalidData("unknown dataspace type: " + std::to_string(type)));
    ds.kind = static_cast<DataspaceKind>(type);
  }
  ds.dims.reserve(ds.rank);
  for (unsigned i = 0; i < ds.rank; ++i) {
    ASSIGN_OR_RETURN(uint64_t d, c.read_length(length_size));
    ds.dims.push_back(d);
  }
  if (flags & 0x01) {
    std::vector<uint64_t> max;
    max.reserve(ds.rank);
    for (unsigned i = 0; i < ds.rank; ++i) {
      ASSIGN_OR_RETURN(uint64_t d, c.read_length(length_size));
      max.push_back(d);
    }
    ds.max_dims = std::move(max);
  }
  // Version 1 may also store one permutation index per dimension; they are read and dropped.
  if (version == 1 && (flags & 0x02)) {
    for (unsigned i = 0; i < ds.rank; ++i) RETURN_IF_ERROR(c.read_length(length_size));
  }
  RETURN_IF_ERROR(c.advance_to(start, length));
  return ds;
}

// Dims {3, 4} give 12. Without dims, a version 2 message marked simple counts as 1, like a scalar.
std::optional<uint64_t> Dataspace::element_count() const {
  if (dims.empty()) return kind == DataspaceKind::Null ? 0 : 1;
  return common::checked_product(dims);
}

}  // namespace hdf5
