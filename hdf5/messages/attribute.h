// The attribute message (type 12), also the record of dense attribute storage in fractal heaps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hdf5/messages/dataspace.h"
#include "hdf5/messages/datatype.h"
#include "hdf5/base/result.h"
#include "hdf5/base/storage.h"

namespace hdf5 {

struct Attribute {
  std::string name;
  Datatype datatype;
  Dataspace dataspace;
  // The raw value in file order: element count × the datatype's declared size. Variable-length values
  // are their 16-byte global-heap references.
  std::vector<uint8_t> data;
  // Why the value cannot be read (a shared datatype or dataspace; the text names the message's version), or
  // empty. Such an attribute keeps its name; its datatype and dataspace are placeholders (a scalar
  // variable-length string) and its data is empty.
  std::string unreadable{};

  // Decodes a body of L bytes; the cursor ends L bytes past its start.
  static Result<Attribute> parse(ByteCursor& cursor, uint8_t length_size, uint64_t length);

  bool operator==(const Attribute&) const = default;
};

}  // namespace hdf5
