// The attribute message (type 12), also the record of dense attribute storage in fractal heaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/messages/dataspace.h"
#include "hdf5/messages/datatype.h"
#include "hdf5/result.h"
#include "hdf5/storage.h"

namespace hdf5 {

struct Attribute {
  std::string name;
  Datatype datatype;
  Dataspace dataspace;
  // The raw value in file order: element count × the datatype's declared size. Variable-length values
  // are their 16-byte global-heap references.
  std::vector<uint8_t> data;

  // Decodes a body of L bytes; the cursor ends L bytes past its start.
  static Result<Attribute> parse(ByteCursor& cursor, uint8_t length_size, uint64_t length);

  bool operator==(const Attribute&) const = default;
};

}  // namespace hdf5
