/*
 * Builds the errors of the HDF5 reader and turns them into text. Factories store a kind with raw
 * numbers and strings in a few general slots, and message() formats them only on demand, so the
 * slot order a factory uses and the order message() reads must agree. Context errors form a singly
 * linked chain through source_, outermost first. The destructor, root_cause() and message() walk
 * that chain in loops, because its length is not bounded here.
 */
#include "hdf5/base/error.h"

#include <fmt/format.h>

#include "common/io.h"
#include "common/os_error.h"

namespace hdf5 {

Hdf5Error Hdf5Error::Io(std::string os_text) { return text1(Kind::Io, std::move(os_text)); }

// The errno value itself is not kept, only the text made from it.
Hdf5Error Hdf5Error::io_from_errno(int errnum) { return Io(common::os_error_text(errnum)); }

Hdf5Error Hdf5Error::shrank(uint64_t got, uint64_t wanted, uint64_t offset, uint64_t length_at_open) {
  return Io(common::file_shrank_text(got, wanted, offset, length_at_open));
}

// Serves the kinds described by one small number. The value is widened into slot 0, which
// message() reads as v: 3 under UnsupportedLayoutVersion prints "unsupported layout version 3".
Hdf5Error Hdf5Error::byte(Kind k, uint8_t v) {
  Hdf5Error e(k);
  e.values_[0] = v;
  return e;
}

Hdf5Error Hdf5Error::text1(Kind k, std::string t) {
  Hdf5Error e(k);
  e.text_ = std::move(t);
  return e;
}

// Built through InvalidData, with cause_ and the width recorded beside the text, so code can
// recognise this case without parsing the wording.
Hdf5Error Hdf5Error::UnsupportedIntegerWidth(uint32_t width) {
  Hdf5Error e = InvalidData(fmt::format("unsupported variable integer size: {}", width));
  e.cause_ = Cause::IntegerWidth;
  e.values_[0] = width;
  return e;
}

// Like the integer width case, this is told apart from other invalid data by cause_ alone; no
// number is stored.
Hdf5Error Hdf5Error::AllocationRefused(std::string text) {
  Hdf5Error e = InvalidData(std::move(text));
  e.cause_ = Cause::Allocation;
  return e;
}

// Both arguments have the same type, so swapping them compiles silently and only shows as reversed
// values in the message.
Hdf5Error Hdf5Error::ChecksumMismatch(uint32_t expected, uint32_t actual) {
  Hdf5Error e(Kind::ChecksumMismatch);
  e.values_[0] = expected;
  e.values_[1] = actual;
  return e;
}

Hdf5Error Hdf5Error::UnexpectedEof(uint64_t offset, uint64_t needed, uint64_t available) {
  Hdf5Error e(Kind::UnexpectedEof);
  e.values_[0] = offset;
  e.values_[1] = needed;
  e.values_[2] = available;
  return e;
}

Hdf5Error Hdf5Error::UnexpectedEndOfFile(uint64_t offset, uint64_t needed, uint64_t available,
                                         uint64_t file_length) {
  Hdf5Error e = UnexpectedEof(offset, needed, available);
  // A non-empty text_ is what tells message() to add the file's length. A length of 0 is stored as
  // "0", so it is still reported.
  e.text_ = std::to_string(file_length);
  return e;
}

Hdf5Error Hdf5Error::OffsetOutOfBounds(uint64_t offset) {
  Hdf5Error e(Kind::OffsetOutOfBounds);
  e.values_[0] = offset;
  return e;
}

// text_ holds the expected type and text2_ the actual one, the order in which message() prints
// them.
Hdf5Error Hdf5Error::TypeMismatch(std::string expected, std::string actual) {
  Hdf5Error e(Kind::TypeMismatch);
  e.text_ = std::move(expected);
  e.text2_ = std::move(actual);
  return e;
}

// Slots 0, 1 and 2 hold dimension, index and size. Dimension 1, index 12, size 10 prints "slice
// out of bounds: dimension 1, index 12, size 10".
Hdf5Error Hdf5Error::SliceOutOfBounds(uint64_t dimension, uint64_t index, uint64_t size) {
  Hdf5Error e(Kind::SliceOutOfBounds);
  e.values_[0] = dimension;
  e.values_[1] = index;
  e.values_[2] = size;
  return e;
}

Hdf5Error Hdf5Error::Context(std::string context, Hdf5Error source) {
  Hdf5Error e(Kind::Context);
  e.text_ = std::move(context);
  // The source becomes an immutable link under shared ownership, so several errors can hold the
  // same chain without duplicating it.
  e.source_ = std::make_shared<const Hdf5Error>(std::move(source));
  return e;
}

// For a temporary or an explicitly moved error: its contents go into the new link, and the old
// object should not be read afterwards.
Hdf5Error Hdf5Error::with_context(std::string context) && { return Context(std::move(context), std::move(*this)); }

// For an error that is still needed: it is copied into the new link and stays as it was.
Hdf5Error Hdf5Error::with_context(std::string context) const& { return Context(std::move(context), *this); }

// Takes the chain apart link by link. Left to the members' own destructors, each link would
// destroy the next from inside itself, and a long chain would use stack in proportion to its
// length.
Hdf5Error::~Hdf5Error() {
  std::shared_ptr<const Hdf5Error> next = std::move(source_);
  // Only the last owner of a link may take its source; a shared link stays whole for its other owners.
  while (next && next.use_count() == 1) {
    // The rest of the chain is detached before the current link is released. With A over B over C,
    // destroying A takes C out of B first.
    std::shared_ptr<const Hdf5Error> after = std::move(const_cast<Hdf5Error&>(*next).source_);
    // This releases the old link, whose source_ is already empty, so its own destructor finds
    // nothing to walk and nesting stays one level deep.
    next = std::move(after);
  }
}

// An error without a source is its own root cause. The reference points into the chain, so it must
// not outlive the links that hold it.
const Hdf5Error& Hdf5Error::root_cause() const {
  const Hdf5Error* e = this;
  while (e->source_) e = e->source_.get();
  return *e;
}

std::string Hdf5Error::message() const {
  // The kinds with a single number keep it in slot 0. For the others v has no meaning of its own
  // and is not printed.
  const uint64_t v = values_[0];
  switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", text_);
    case Kind::InvalidMagic: return "invalid HDF5 magic bytes";
    case Kind::UnsupportedSuperblockVersion: return fmt::format("unsupported superblock version {}", v);
    case Kind::UnsupportedObjectHeaderVersion: return fmt::format("unsupported object header version {}", v);
    case Kind::UnsupportedBTreeVersion: return fmt::format("unsupported B-tree version {}", v);
    case Kind::UnsupportedSymbolTableNodeVersion:
      return fmt::format("unsupported symbol table node version {}", v);
    case Kind::UnsupportedLocalHeapVersion: return fmt::format("unsupported local heap version {}", v);
    case Kind::UnsupportedGlobalHeapVersion: return fmt::format("unsupported global heap version {}", v);
    case Kind::UnsupportedFractalHeapVersion: return fmt::format("unsupported fractal heap version {}", v);
    case Kind::UnsupportedDataspaceVersion: return fmt::format("unsupported dataspace version {}", v);
    case Kind::UnsupportedDatatypeClass: return fmt::format("unsupported datatype class {}", v);
    case Kind::UnsupportedLayoutClass: return fmt::format("unsupported layout class {}", v);
    case Kind::UnsupportedLayoutVersion: return fmt::format("unsupported layout version {}", v);
    case Kind::UnsupportedFilterPipelineVersion: return fmt::format("unsupported filter pipeline version {}", v);
    case Kind::UnsupportedFillValueVersion: return fmt::format("unsupported fill value version {}", v);
    case Kind::UnsupportedLinkMessageVersion: return fmt::format("unsupported link message version {}", v);
    case Kind::UnsupportedLinkType: return fmt::format("unsupported link type {}", v);
    case Kind::UnsupportedAttributeMessageVersion:
      return fmt::format("unsupported attribute message version {}", v);
    case Kind::UnsupportedBTreeV2RecordType: return fmt::format("unsupported B-tree v2 record type {}", v);
    case Kind::UnsupportedChunkIndexingType: return fmt::format("unsupported chunk indexing type {}", v);
    case Kind::UnsupportedOffsetSize: return fmt::format("unsupported size of offsets: {}", v);
    case Kind::UnsupportedLengthSize: return fmt::format("unsupported size of lengths: {}", v);
    case Kind::InvalidBTreeSignature: return "invalid B-tree signature";
    case Kind::InvalidSymbolTableNodeSignature: return "invalid symbol table node signature";
    case Kind::InvalidLocalHeapSignature: return "invalid local heap signature";
    case Kind::InvalidGlobalHeapSignature: return "invalid global heap signature";
    case Kind::InvalidFractalHeapSignature: return "invalid fractal heap signature";
    case Kind::InvalidObjectHeaderSignature: return "invalid object header signature";
    case Kind::InvalidBTreeV2Signature: return fmt::format("invalid B-tree v2 signature: {}", text_);
    case Kind::InvalidFixedArraySignature: return fmt::format("invalid fixed array signature: {}", text_);
    case Kind::InvalidExtensibleArraySignature:
      return fmt::format("invalid extensible array signature: {}", text_);
    case Kind::ChecksumMismatch:
      // The width of 10 includes the "0x", so both sums show eight digits: 0x1a2b prints as
      // 0x00001a2b.
      return fmt::format("checksum mismatch: expected {:#010x}, got {:#010x}", values_[0], values_[1]);
    case Kind::UnexpectedEof:
      if (!text_.empty()) {
        return fmt::format("unexpected end of data at offset {} (need {} bytes, have {}; the file is {} bytes long)",
                           values_[0], values_[1], values_[2], text_);
      }
      return fmt::format("unexpected end of data at offset {} (need {} bytes, have {})", values_[0], values_[1],
                         values_[2]);
    case Kind::OffsetOutOfBounds: return fmt::format("offset {:#x} is out of bounds", v);
    case Kind::GroupNotFound: return fmt::format("group not found: {}", text_);
    case Kind::DatasetNotFound: return fmt::format("dataset not found: {}", text_);
    case Kind::AttributeNotFound: return fmt::format("attribute not found: {}", text_);
    case Kind::TypeMismatch: return fmt::format("type mismatch: expected {}, got {}", text_, text2_);
    case Kind::UnsupportedFilter: return fmt::format("unsupported filter: {}", text_);
    case Kind::DecompressionError: return fmt::format("decompression error: {}", text_);
    case Kind::FilterPipelineError: return fmt::format("filter pipeline error: {}", text_);
    case Kind::InvalidData: return fmt::format("invalid data: {}", text_);
    case Kind::SliceOutOfBounds:
      return fmt::format("slice out of bounds: dimension {}, index {}, size {}", values_[0], values_[1],
                         values_[2]);
    case Kind::UndefinedAddress: return "undefined address (0xFFFFFFFFFFFFFFFF)";
    case Kind::Other: return text_;
    case Kind::Context: {
      // Iterative, so a long chain of contexts cannot exhaust the stack.
      std::string out;
      const Hdf5Error* e = this;
      // Each context adds its text and a colon. "open" over "chunk 3" over InvalidData with "bad
      // size" gives "open: chunk 3: invalid data: bad size".
      while (e->kind_ == Kind::Context && e->source_) {
        out += e->text_;
        out += ": ";
        e = e->source_.get();
      }
      // The loop also stops at a Context that has no source. Calling message() on that one would
      // enter this case again without end, so its text is added directly; any other kind formats
      // itself in one further call.
      out += e->kind_ == Kind::Context ? e->text_ + ": " : e->message();
      return out;
    }
  }
  // Reached only for a kind that no case handles. The switch has no default label, so a compiler
  // that warns about unhandled enumerators can point out a newly added kind.
  return "unknown HDF5 error";
}

}  // namespace hdf5
