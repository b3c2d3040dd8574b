// Hdf5Error: the one error type of the HDF5 reader. Each kind has one message template; the message is
// the only thing that leaves the reader, so the texts below reach the user's error line word for word.
// Where a caller acts on what went wrong the error carries a cause (Hdf5Error::cause) beside its kind: a
// caller never compares the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace hdf5 {

class Hdf5Error {
 public:
  enum class Kind : uint8_t {
    Io,
    InvalidMagic,
    UnsupportedSuperblockVersion,
    UnsupportedObjectHeaderVersion,
    UnsupportedBTreeVersion,
    UnsupportedSymbolTableNodeVersion,
    UnsupportedLocalHeapVersion,
    UnsupportedGlobalHeapVersion,
    UnsupportedFractalHeapVersion,
    UnsupportedDataspaceVersion,
    UnsupportedDatatypeClass,
    UnsupportedLayoutClass,
    UnsupportedLayoutVersion,
    UnsupportedFilterPipelineVersion,
    UnsupportedFillValueVersion,
    UnsupportedLinkMessageVersion,
    UnsupportedLinkType,
    UnsupportedAttributeMessageVersion,
    UnsupportedBTreeV2RecordType,
    UnsupportedChunkIndexingType,
    UnsupportedOffsetSize,
    UnsupportedLengthSize,
    InvalidBTreeSignature,
    InvalidSymbolTableNodeSignature,
    InvalidLocalHeapSignature,
    InvalidGlobalHeapSignature,
    InvalidFractalHeapSignature,
    InvalidObjectHeaderSignature,
    InvalidBTreeV2Signature,
    InvalidFixedArraySignature,
    InvalidExtensibleArraySignature,
    ChecksumMismatch,
    UnexpectedEof,
    OffsetOutOfBounds,
    GroupNotFound,
    DatasetNotFound,
    AttributeNotFound,
    TypeMismatch,
    UnsupportedFilter,
    DecompressionError,
    FilterPipelineError,
    InvalidData,
    SliceOutOfBounds,
    UndefinedAddress,
    Other,
    Context,
  };
  static constexpr int kKindCount = static_cast<int>(Kind::Context) + 1;

  // `os_text` is the system error's own text: "{} (os error {})", or the shrinking text below.
  static Hdf5Error Io(std::string os_text);
  // The Io error of an errno value.
  static Hdf5Error io_from_errno(int errnum);
  // A read within the length the file had when opened that came up short: the file was cut since. The
  // same text as the classic reader's, so that a tape of either kind reports it alike.
  static Hdf5Error shrank(uint64_t got, uint64_t wanted, uint64_t offset, uint64_t length_at_open);

  static Hdf5Error InvalidMagic() { return Hdf5Error(Kind::InvalidMagic); }
  static Hdf5Error UnsupportedSuperblockVersion(uint8_t v) { return byte(Kind::UnsupportedSuperblockVersion, v); }
  static Hdf5Error UnsupportedObjectHeaderVersion(uint8_t v) { return byte(Kind::UnsupportedObjectHeaderVersion, v); }
  static Hdf5Error UnsupportedBTreeVersion(uint8_t v) { return byte(Kind::UnsupportedBTreeVersion, v); }
  static Hdf5Error UnsupportedSymbolTableNodeVersion(uint8_t v) {
    return byte(Kind::UnsupportedSymbolTableNodeVersion, v);
  }
  static Hdf5Error UnsupportedLocalHeapVersion(uint8_t v) { return byte(Kind::UnsupportedLocalHeapVersion, v); }
  static Hdf5Error UnsupportedGlobalHeapVersion(uint8_t v) { return byte(Kind::UnsupportedGlobalHeapVersion, v); }
  static Hdf5Error UnsupportedFractalHeapVersion(uint8_t v) { return byte(Kind::UnsupportedFractalHeapVersion, v); }
  static Hdf5Error UnsupportedDataspaceVersion(uint8_t v) { return byte(Kind::UnsupportedDataspaceVersion, v); }
  static Hdf5Error UnsupportedDatatypeClass(uint8_t v) { return byte(Kind::UnsupportedDatatypeClass, v); }
  static Hdf5Error UnsupportedLayoutClass(uint8_t v) { return byte(Kind::UnsupportedLayoutClass, v); }
  static Hdf5Error UnsupportedLayoutVersion(uint8_t v) { return byte(Kind::UnsupportedLayoutVersion, v); }
  static Hdf5Error UnsupportedFilterPipelineVersion(uint8_t v) {
    return byte(Kind::UnsupportedFilterPipelineVersion, v);
  }
  static Hdf5Error UnsupportedFillValueVersion(uint8_t v) { return byte(Kind::UnsupportedFillValueVersion, v); }
  static Hdf5Error UnsupportedLinkMessageVersion(uint8_t v) { return byte(Kind::UnsupportedLinkMessageVersion, v); }
  static Hdf5Error UnsupportedLinkType(uint8_t v) { return byte(Kind::UnsupportedLinkType, v); }
  static Hdf5Error UnsupportedAttributeMessageVersion(uint8_t v) {
    return byte(Kind::UnsupportedAttributeMessageVersion, v);
  }
  static Hdf5Error UnsupportedBTreeV2RecordType(uint8_t v) { return byte(Kind::UnsupportedBTreeV2RecordType, v); }
  static Hdf5Error UnsupportedChunkIndexingType(uint8_t v) { return byte(Kind::UnsupportedChunkIndexingType, v); }
  static Hdf5Error UnsupportedOffsetSize(uint8_t v) { return byte(Kind::UnsupportedOffsetSize, v); }
  static Hdf5Error UnsupportedLengthSize(uint8_t v) { return byte(Kind::UnsupportedLengthSize, v); }
  static Hdf5Error InvalidBTreeSignature() { return Hdf5Error(Kind::InvalidBTreeSignature); }
  static Hdf5Error InvalidSymbolTableNodeSignature() { return Hdf5Error(Kind::InvalidSymbolTableNodeSignature); }
  static Hdf5Error InvalidLocalHeapSignature() { return Hdf5Error(Kind::InvalidLocalHeapSignature); }
  static Hdf5Error InvalidGlobalHeapSignature() { return Hdf5Error(Kind::InvalidGlobalHeapSignature); }
  static Hdf5Error InvalidFractalHeapSignature() { return Hdf5Error(Kind::InvalidFractalHeapSignature); }
  static Hdf5Error InvalidObjectHeaderSignature() { return Hdf5Error(Kind::InvalidObjectHeaderSignature); }
  // The signature kinds with a value name the block that was wrong (a static text of the raiser).
  static Hdf5Error InvalidBTreeV2Signature(std::string what) { return text1(Kind::InvalidBTreeV2Signature, std::move(what)); }
  static Hdf5Error InvalidFixedArraySignature(std::string what) {
    return text1(Kind::InvalidFixedArraySignature, std::move(what));
  }
  static Hdf5Error InvalidExtensibleArraySignature(std::string what) {
    return text1(Kind::InvalidExtensibleArraySignature, std::move(what));
  }
  // `expected` is the checksum stored in the file, `actual` the one computed from the data.
  static Hdf5Error ChecksumMismatch(uint32_t expected, uint32_t actual);
  static Hdf5Error UnexpectedEof(uint64_t offset, uint64_t needed, uint64_t available);
  // The same for a read of the file itself, whose text also says how long the file is: a cut file shows
  // as such, whatever read came to its end first.
  static Hdf5Error UnexpectedEndOfFile(uint64_t offset, uint64_t needed, uint64_t available, uint64_t file_length);
  static Hdf5Error OffsetOutOfBounds(uint64_t offset);
  static Hdf5Error GroupNotFound(std::string path) { return text1(Kind::GroupNotFound, std::move(path)); }
  static Hdf5Error DatasetNotFound(std::string path) { return text1(Kind::DatasetNotFound, std::move(path)); }
  static Hdf5Error AttributeNotFound(std::string name) { return text1(Kind::AttributeNotFound, std::move(name)); }
  static Hdf5Error TypeMismatch(std::string expected, std::string actual);
  static Hdf5Error UnsupportedFilter(std::string text) { return text1(Kind::UnsupportedFilter, std::move(text)); }
  static Hdf5Error DecompressionError(std::string text) { return text1(Kind::DecompressionError, std::move(text)); }
  static Hdf5Error FilterPipelineError(std::string text) { return text1(Kind::FilterPipelineError, std::move(text)); }
  static Hdf5Error InvalidData(std::string text) { return text1(Kind::InvalidData, std::move(text)); }
  // InvalidData "unsupported variable integer size: {width}", with the cause IntegerWidth and the width
  // as value 0.
  static Hdf5Error UnsupportedIntegerWidth(uint32_t width);
  static Hdf5Error SliceOutOfBounds(uint64_t dimension, uint64_t index, uint64_t size);
  static Hdf5Error UndefinedAddress() { return Hdf5Error(Kind::UndefinedAddress); }
  static Hdf5Error Other(std::string text) { return text1(Kind::Other, std::move(text)); }
  static Hdf5Error Context(std::string context, Hdf5Error source);
  // InvalidData with the text, with the cause Allocation.
  static Hdf5Error AllocationRefused(std::string text);

  // Wraps this error with a context text (for example the dataset path as the caller gave it).
  Hdf5Error with_context(std::string context) &&;
  Hdf5Error with_context(std::string context) const&;

  // What an error is about where a caller acts on it, beyond its kind: a reader that can try another
  // reading of a structure asks this, never the text. None for every error that no caller tells
  // apart.
  // Allocation: the memory a read asked for was refused (a read of less at a time may succeed).
  enum class Cause : uint8_t { None, IntegerWidth, Allocation };

  Kind kind() const { return kind_; }
  Cause cause() const { return cause_; }
  // The numbers carried, in template order (version byte, offsets, checksums, dimension/index/size).
  uint64_t value(int i) const { return values_[i]; }
  // The first text carried (path, description, expected type, context text, I/O text); empty if none.
  const std::string& text() const { return text_; }
  // The second text carried (the actual type of TypeMismatch); empty if none.
  const std::string& text2() const { return text2_; }
  // The wrapped error of Context; null for every other kind.
  const Hdf5Error* source() const { return source_.get(); }
  // The innermost error behind any chain of Context wrappers.
  const Hdf5Error& root_cause() const;

  std::string message() const;

  Hdf5Error(const Hdf5Error&) = default;
  Hdf5Error(Hdf5Error&&) noexcept = default;
  Hdf5Error& operator=(const Hdf5Error&) = default;
  Hdf5Error& operator=(Hdf5Error&&) noexcept = default;
  // Unwinds a chain of contexts iteratively, so dropping a long chain cannot exhaust the stack.
  ~Hdf5Error();

 private:
  explicit Hdf5Error(Kind k) : kind_(k) {}
  static Hdf5Error byte(Kind k, uint8_t v);
  static Hdf5Error text1(Kind k, std::string t);

  Kind kind_;
  Cause cause_ = Cause::None;
  uint64_t values_[3] = {0, 0, 0};
  std::string text_;
  std::string text2_;
  // Shared and immutable: copying an error never deep-copies the chain, and nothing mutates a source.
  std::shared_ptr<const Hdf5Error> source_;
};

}  // namespace hdf5
