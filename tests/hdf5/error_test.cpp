/*
 * Fixes what an error reports about itself: its kind, its exact text, its numeric values and its
 * cause. A table runs the factories against their expected kinds and messages and then checks that
 * no kind was left out. Further tests wrap errors in context, where each wrapper becomes the new
 * outside and the original stays reachable as the root cause, and they push that nesting very
 * deep. The last one shows that a cause is carried apart from kind and text, so callers need not
 * parse messages.
 */
#include "hdf5/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace {

using hdf5::Hdf5Error;
using K = Hdf5Error::Kind;

// One table row: an error as its factory built it, and what it must report. The vector is filled
// from an initializer list, which copies its elements, so Hdf5Error has to stay copyable.
struct ErrorCase {
  Hdf5Error error;
  K kind;
  std::string message;
};

TEST(Hdf5Error, EveryKindHasItsTemplate) {
  // Where a factory takes several numbers, they mostly differ within a row, so swapped arguments
  // would change the text. Some kinds have more than one row to fix their formatting: checksums
  // are padded to eight hex digits (0x00001a2b), while offsets are not padded (255 gives 0xff, 0
  // gives 0x0).
  const std::vector<ErrorCase> cases = {
      {Hdf5Error::Io("No such file or directory (os error 2)"), K::Io,
       "I/O error: No such file or directory (os error 2)"},
      {Hdf5Error::shrank(3, 16, 40, 4096), K::Io,
       "I/O error: the file shrank while it was read: 3 of 16 bytes at offset 40, but it had 4096 bytes when opened"},
      {Hdf5Error::InvalidMagic(), K::InvalidMagic, "invalid HDF5 magic bytes"},
      {Hdf5Error::UnsupportedSuperblockVersion(4), K::UnsupportedSuperblockVersion, "unsupported superblock version 4"},
      {Hdf5Error::UnsupportedObjectHeaderVersion(3), K::UnsupportedObjectHeaderVersion,
       "unsupported object header version 3"},
      {Hdf5Error::UnsupportedBTreeVersion(7), K::UnsupportedBTreeVersion, "unsupported B-tree version 7"},
      {Hdf5Error::UnsupportedSymbolTableNodeVersion(2), K::UnsupportedSymbolTableNodeVersion,
       "unsupported symbol table node version 2"},
      {Hdf5Error::UnsupportedLocalHeapVersion(1), K::UnsupportedLocalHeapVersion, "unsupported local heap version 1"},
      {Hdf5Error::UnsupportedGlobalHeapVersion(9), K::UnsupportedGlobalHeapVersion,
       "unsupported global heap version 9"},
      {Hdf5Error::UnsupportedFractalHeapVersion(5), K::UnsupportedFractalHeapVersion,
       "unsupported fractal heap version 5"},
      {Hdf5Error::UnsupportedDataspaceVersion(255), K::UnsupportedDataspaceVersion,
       "unsupported dataspace version 255"},
      {Hdf5Error::UnsupportedDatatypeClass(11), K::UnsupportedDatatypeClass, "unsupported datatype class 11"},
      {Hdf5Error::UnsupportedLayoutClass(3), K::UnsupportedLayoutClass, "unsupported layout class 3"},
      {Hdf5Error::UnsupportedLayoutVersion(6), K::UnsupportedLayoutVersion, "unsupported layout version 6"},
      {Hdf5Error::UnsupportedFilterPipelineVersion(0), K::UnsupportedFilterPipelineVersion,
       "unsupported filter pipeline version 0"},
      {Hdf5Error::UnsupportedFillValueVersion(4), K::UnsupportedFillValueVersion, "unsupported fill value version 4"},
      {Hdf5Error::UnsupportedLinkMessageVersion(2), K::UnsupportedLinkMessageVersion,
       "unsupported link message version 2"},
      {Hdf5Error::UnsupportedLinkType(64), K::UnsupportedLinkType, "unsupported link type 64"},
      {Hdf5Error::UnsupportedAttributeMessageVersion(4), K::UnsupportedAttributeMessageVersion,
       "unsupported attribute message version 4"},
      {Hdf5Error::UnsupportedBTreeV2RecordType(12), K::UnsupportedBTreeV2RecordType,
       "unsupported B-tree v2 record type 12"},
      {Hdf5Error::UnsupportedChunkIndexingType(6), K::UnsupportedChunkIndexingType,
       "unsupported chunk indexing type 6"},
      {Hdf5Error::UnsupportedOffsetSize(3), K::UnsupportedOffsetSize, "unsupported size of offsets: 3"},
      {Hdf5Error::UnsupportedLengthSize(16), K::UnsupportedLengthSize, "unsupported size of lengths: 16"},
      {Hdf5Error::InvalidBTreeSignature(), K::InvalidBTreeSignature, "invalid B-tree signature"},
      {Hdf5Error::InvalidSymbolTableNodeSignature(), K::InvalidSymbolTableNodeSignature,
       "invalid symbol table node signature"},
      {Hdf5Error::InvalidLocalHeapSignature(), K::InvalidLocalHeapSignature, "invalid local heap signature"},
      {Hdf5Error::InvalidGlobalHeapSignature(), K::InvalidGlobalHeapSignature, "invalid global heap signature"},
      {Hdf5Error::InvalidFractalHeapSignature(), K::InvalidFractalHeapSignature, "invalid fractal heap signature"},
      {Hdf5Error::InvalidObjectHeaderSignature(), K::InvalidObjectHeaderSignature, "invalid object header signature"},
      {Hdf5Error::InvalidBTreeV2Signature("header"), K::InvalidBTreeV2Signature, "invalid B-tree v2 signature: header"},
      {Hdf5Error::InvalidFixedArraySignature("data block"), K::InvalidFixedArraySignature,
       "invalid fixed array signature: data block"},
      {Hdf5Error::InvalidExtensibleArraySignature("index block"), K::InvalidExtensibleArraySignature,
       "invalid extensible array signature: index block"},
      {Hdf5Error::ChecksumMismatch(0x1A2B, 0), K::ChecksumMismatch,
       "checksum mismatch: expected 0x00001a2b, got 0x00000000"},
      {Hdf5Error::ChecksumMismatch(0xDEADBEEF, 0x12345678), K::ChecksumMismatch,
       "checksum mismatch: expected 0xdeadbeef, got 0x12345678"},
      {Hdf5Error::UnexpectedEof(88, 8, 0), K::UnexpectedEof, "unexpected end of data at offset 88 (need 8 bytes, have 0)"},
      {Hdf5Error::OffsetOutOfBounds(255), K::OffsetOutOfBounds, "offset 0xff is out of bounds"},
      {Hdf5Error::OffsetOutOfBounds(0), K::OffsetOutOfBounds, "offset 0x0 is out of bounds"},
      {Hdf5Error::GroupNotFound("/a/b"), K::GroupNotFound, "group not found: /a/b"},
      {Hdf5Error::DatasetNotFound("T2"), K::DatasetNotFound, "dataset not found: T2"},
      {Hdf5Error::AttributeNotFound("units"), K::AttributeNotFound, "attribute not found: units"},
      {Hdf5Error::TypeMismatch("String dataset", "FloatingPoint"), K::TypeMismatch,
       "type mismatch: expected String dataset, got FloatingPoint"},
      {Hdf5Error::UnsupportedFilter("id 32000"), K::UnsupportedFilter, "unsupported filter: id 32000"},
      {Hdf5Error::DecompressionError("bad stream"), K::DecompressionError, "decompression error: bad stream"},
      {Hdf5Error::FilterPipelineError("too short"), K::FilterPipelineError, "filter pipeline error: too short"},
      {Hdf5Error::InvalidData("superblock has no root group reference"), K::InvalidData,
       "invalid data: superblock has no root group reference"},
      {Hdf5Error::SliceOutOfBounds(1, 20, 10), K::SliceOutOfBounds, "slice out of bounds: dimension 1, index 20, size 10"},
      {Hdf5Error::UndefinedAddress(), K::UndefinedAddress, "undefined address (0xFFFFFFFFFFFFFFFF)"},
      {Hdf5Error::Other("soft link loop"), K::Other, "soft link loop"},
      {Hdf5Error::Context("T2", Hdf5Error::DatasetNotFound("T2")), K::Context, "T2: dataset not found: T2"},
  };
  // A set, because Io, ChecksumMismatch and OffsetOutOfBounds each appear in two rows and must
  // count once.
  std::set<K> seen;
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one bad row does not hide the others; the expected message
    // names the row that failed.
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    // The expected kind is collected, not the reported one, so the count below measures the
    // table's coverage even if a factory returns the wrong kind.
    seen.insert(c.kind);
  }
  // A new kind raises kKindCount and fails here until the table gets a row for it.
  EXPECT_EQ(seen.size(), static_cast<size_t>(Hdf5Error::kKindCount)) << "a kind without a table row";
}

TEST(Hdf5Error, IoFromErrnoUsesTheSystemText) {
  // Both the wording and the number 2 for ENOENT come from the platform, so the expected text is
  // tied to systems that describe the error this way.
  EXPECT_EQ(Hdf5Error::io_from_errno(ENOENT).message(), "I/O error: No such file or directory (os error 2)");
}

TEST(Hdf5Error, ContextChainsPrintOuterFirst) {
  Hdf5Error inner = Hdf5Error::UnexpectedEof(10, 4, 1);
  // The moved error is wrapped first in "object header" and then in "/grp/T2". The context added
  // last is printed first, so callers add context from the inside out as an error travels up.
  Hdf5Error chain = std::move(inner).with_context("object header").with_context("/grp/T2");
  EXPECT_EQ(chain.message(), "/grp/T2: object header: unexpected end of data at offset 10 (need 4 bytes, have 1)");
  ASSERT_NE(chain.source(), nullptr);
  // source() goes down a single level, and here that level is itself a context: the "object
  // header" wrapper.
  EXPECT_EQ(chain.source()->kind(), K::Context);
  // root_cause() passes through both wrappers to the original error, whose numbers are still
  // readable: value(0) is the offset 10, the first argument given to UnexpectedEof.
  EXPECT_EQ(chain.root_cause().kind(), K::UnexpectedEof);
  EXPECT_EQ(chain.root_cause().value(0), 10u);

  // The copying form leaves the original untouched.
  const Hdf5Error base = Hdf5Error::DatasetNotFound("x");
  // Calling on a const object cannot consume it. The context equals the dataset's name, and the
  // repetition is kept in the text rather than merged.
  const Hdf5Error wrapped = base.with_context("x");
  EXPECT_EQ(base.message(), "dataset not found: x");
  EXPECT_EQ(wrapped.message(), "x: dataset not found: x");
}

// With 200000 levels, code that used one stack frame per level could overflow the stack. The error
// is also destroyed at the end of the test, so tearing it down has to cope with the same depth as
// printing it.
TEST(Hdf5Error, DeepContextChainDoesNotRecurse) {
  Hdf5Error e = Hdf5Error::InvalidMagic();
  // Each round moves the error so far into a new outer level and stores the result back in e.
  for (int i = 0; i < 200000; ++i) e = std::move(e).with_context("c");
  const std::string m = e.message();
  // Each level adds the three characters "c: " and the root text has 24, giving 600024 in all; a
  // lost or doubled level would change the length.
  EXPECT_EQ(m.size(), 200000u * 3 + std::string("invalid HDF5 magic bytes").size());
  // The last 27 characters are the innermost "c: " plus the 24 of the root message, showing that
  // the root is printed once, at the very end.
  EXPECT_EQ(m.substr(m.size() - 27), "c: invalid HDF5 magic bytes");
}

}  // namespace

// A caller that acts on an error asks its cause, which travels with the error and not with its text: the
// same words built as plain InvalidData carry no cause.
TEST(Hdf5Error, IntegerWidthIsACauseNotAText) {
  // No expected message is stored here; the trace in the loop prints the error's own text to
  // identify the row.
  struct CauseCase {
    Hdf5Error error;
    Hdf5Error::Cause cause;
  };
  // The checks after the loop index into these rows, so their order matters. Rows 0 and 2 share a
  // text but differ in cause, row 1 has the width 0, and row 3 shows that another error about an
  // unsupported number has no cause.
  const std::vector<CauseCase> cases = {
      {Hdf5Error::UnsupportedIntegerWidth(9), Hdf5Error::Cause::IntegerWidth},
      {Hdf5Error::UnsupportedIntegerWidth(0), Hdf5Error::Cause::IntegerWidth},
      {Hdf5Error::InvalidData("unsupported variable integer size: 9"), Hdf5Error::Cause::None},
      {Hdf5Error::UnsupportedChunkIndexingType(6), Hdf5Error::Cause::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(c.error.cause(), c.cause);
  }
  // The kind is InvalidData as well, so neither kind nor text can tell this error from row 2;
  // cause() alone does.
  EXPECT_EQ(cases[0].error.kind(), K::InvalidData);
  EXPECT_EQ(cases[0].error.message(), cases[2].error.message());
  // The rejected width stays available as a number, so a caller need not read it out of the
  // message.
  EXPECT_EQ(cases[0].error.value(0), 9u);
  // Copying must carry the cause along. The row with width 0 is used, so a cause inferred from a
  // nonzero value would fail here.
  const Hdf5Error copied = cases[1].error;
  EXPECT_EQ(copied.cause(), Hdf5Error::Cause::IntegerWidth);
}
