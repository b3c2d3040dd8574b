/*
 * Dispatches on the message type number and returns the decoded body as one alternative of the
 * HeaderMessage variant. Larger types go to their own parsers, small ones are read in place, and
 * unlisted types are kept as raw bytes. The cursor is consumed field by field, so reads must
 * follow the stored order; o and l are the byte widths of file offsets and lengths. Some cases
 * stop before the end of the body, so the cursor's final position does not tell where the next
 * message starts.
 */
#include "hdf5/messages/header_message.h"

#include <string_view>

#include "common/utf8.h"

namespace hdf5 {

namespace {

Result<HeaderMessage> external_files(ByteCursor& c, uint8_t o, uint8_t l) {
  HeaderMessage::ExternalFiles ef;
  RETURN_IF_ERROR(c.skip(4));  // version, reserved
  RETURN_IF_ERROR(c.skip(2));  // allocated slots
  // The loop runs over the used slots, not the allocated ones skipped above, so spare slots are
  // left unread.
  ASSIGN_OR_RETURN(uint16_t used, c.read_u16());
  ASSIGN_OR_RETURN(ef.heap_address, c.read_offset(o));
  ef.entries.reserve(used);
  for (unsigned i = 0; i < used; ++i) {
    ExternalFileEntry e;
    ASSIGN_OR_RETURN(e.name_offset, c.read_length(l));
    ASSIGN_OR_RETURN(e.file_offset, c.read_length(l));
    ASSIGN_OR_RETURN(e.size, c.read_length(l));
    ef.entries.push_back(e);
  }
  return HeaderMessage(std::move(ef));
}

// Wraps a decoder's result into the message variant.
template <typename T>
Result<HeaderMessage> wrap(Result<T> r) {
  // A failure is rebuilt too, since a Result of T is not a Result of HeaderMessage; the error
  // itself passes through unchanged.
  if (!r.ok()) return err(std::move(r).error());
  return HeaderMessage(std::move(r).value());
}

}  // namespace

Result<HeaderMessage> HeaderMessage::parse(uint16_t type, uint64_t length, ByteCursor& c, uint8_t o, uint8_t l) {
  switch (type) {
    case 0:
      return HeaderMessage(Nil{});
    case 1:
      return wrap(Dataspace::parse(c, l, length));
    case 2:
      return wrap(LinkInfo::parse(c, o));
    case 3: {
      // The parser returns a pair, of which only the first part goes into the message.
      ASSIGN_OR_RETURN(auto typed, parse_datatype_message(c, length));
      return HeaderMessage(std::move(typed.first));
    }
    case 4:
      return wrap(parse_old_fill_value(c, length));
    case 5:
      return wrap(parse_fill_value(c));
    case 6:
      return wrap(Link::parse(c, o, length));
    case 7:
      return external_files(c, o, l);
    case 8:
      return wrap(DataLayout::parse(c, o, l));
    case 10:
      return wrap(GroupInfo::parse(c));
    case 11: {
      ASSIGN_OR_RETURN(auto filters, parse_filter_pipeline(c));
      return HeaderMessage(FilterPipeline{std::move(filters)});
    }
    case 12:
      return wrap(Attribute::parse(c, l, length));
    case 13: {
      // A comment is free text that nothing reads for its meaning; it is taken as attribute text is
      // (bytes that are not UTF-8, a Latin-1 degree sign, become U+FFFD), so that a note on a variable
      // never makes its header unreadable.
      ASSIGN_OR_RETURN(auto bytes, c.read_bytes(length));
      // Trailing NULs are dropped, so the 4 bytes 'a', 'b', 0, 0 give k = 2; a NUL inside the text
      // stays, and an empty or all-NUL body gives an empty comment.
      size_t k = bytes.size();
      while (k > 0 && bytes[k - 1] == 0) --k;
      return HeaderMessage(
          Comment{common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), k))});
    }
    case 14:  // the old form is an ASCII date, not interpreted
      return HeaderMessage(ModificationTime{0});
    case 16: {
      Continuation k;
      ASSIGN_OR_RETURN(k.address, c.read_offset(o));
      ASSIGN_OR_RETURN(k.length, c.read_length(l));
      return HeaderMessage(k);
    }
    case 17: {
      SymbolTable st;
      ASSIGN_OR_RETURN(st.btree_address, c.read_offset(o));
      ASSIGN_OR_RETURN(st.heap_address, c.read_offset(o));
      return HeaderMessage(st);
    }
    case 18: {
      ASSIGN_OR_RETURN(uint8_t version, c.read_u8());
      // This version is checked, while types 7, 19 and 22 skip theirs unread.
      if (version != 1) {
        return err(Hdf5Error::InvalidData("unsupported modification time version: " + std::to_string(version)));
      }
      RETURN_IF_ERROR(c.skip(3));
      ASSIGN_OR_RETURN(uint32_t seconds, c.read_u32());
      return HeaderMessage(ModificationTime{seconds});
    }
    case 19: {
      RETURN_IF_ERROR(c.skip(1));  // version
      ASSIGN_OR_RETURN(uint16_t k, c.read_u16());
      return HeaderMessage(BTreeKValues{k});
    }
    case 21:
      return wrap(AttributeInfo::parse(c, o));
    case 22: {
      RETURN_IF_ERROR(c.skip(1));  // version
      ASSIGN_OR_RETURN(uint32_t count, c.read_u32());
      return HeaderMessage(ReferenceCount{count});
    }
    default: {
      // Copies the body, so the result does not depend on the cursor's buffer.
      ASSIGN_OR_RETURN(auto body, c.read_bytes(length));
      return HeaderMessage(Unknown{type, std::vector<uint8_t>(body.begin(), body.end())});
    }
  }
}

}  // namespace hdf5
