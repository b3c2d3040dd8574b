/*
 * Reads byte ranges of an open file and parses little-endian fields out of bytes already in
 * memory. A file read is counted, placed by file_position against the length taken at open, and
 * then filled by read_placed, either into a fresh shared buffer or into the caller's vector.
 * Storages made by with_base share one descriptor and that length, but have their own base and
 * read count. ByteCursor does no file access: its reads pass a bounds test before they touch the
 * bytes or move the position.
 */
#include "hdf5/base/storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/checked.h"
#include "common/bytes.h"
#include "common/utf8.h"

namespace hdf5 {

ByteView::ByteView(std::shared_ptr<const uint8_t[]> buffer, size_t buffer_len, size_t start, size_t length)
    : buffer_(std::move(buffer)), buffer_len_(buffer_len), start_(start), length_(length) {
  // Start is tested first so that the subtraction cannot wrap; adding start and length instead
  // could overflow and let a bad range through.
  if (start_ > buffer_len_ || length_ > buffer_len_ - start_) std::abort();
}

Result<std::shared_ptr<FileStorage>> FileStorage::open(const std::string& path) {
  common::Fd fd;
  if (const int e = common::open_fd(path.c_str(), O_RDONLY, fd)) return err(Hdf5Error::io_from_errno(e));
  return from_fd(std::move(fd));
}

Result<std::shared_ptr<FileStorage>> FileStorage::from_fd(common::Fd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(Hdf5Error::io_from_errno(errno));
  // A size of zero or less becomes length 0, so a later read of one or more bytes ends in an
  // end-of-file error.
  const uint64_t len = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  auto file = std::make_shared<const common::Fd>(std::move(fd));
  return std::shared_ptr<FileStorage>(new FileStorage(std::move(file), len, 0));
}

std::shared_ptr<FileStorage> FileStorage::with_base(uint64_t base, std::shared_ptr<StorageWatch> watch) const {
  // The given base replaces this storage's own base and is not added to it. The length stays that
  // of the whole file, since file_position compares absolute positions.
  return std::shared_ptr<FileStorage>(new FileStorage(file_, len_, base, std::move(watch)));
}

namespace {

// The file position of `length` bytes at `offset` past the base, checked against the file's length.
Result<uint64_t> file_position(uint64_t offset, uint64_t length, uint64_t base, uint64_t file_length) {
  // Both sums are tested because offset and length may come from the file, and a wrapped end would
  // pass the length test below. With offset 100, base 512 and length 50 the end is 662; in a file
  // of 650 bytes the error reports 38 available, and in one of 600 bytes it reports 0.
  const auto checked_at = common::checked_add(offset, base);
  const auto checked_end = checked_at ? common::checked_add(*checked_at, length) : std::nullopt;
  if (!checked_end) return err(Hdf5Error::OffsetOutOfBounds(offset));
  const uint64_t at = *checked_at;
  const uint64_t end = *checked_end;
  if (end > file_length) {
    return err(Hdf5Error::UnexpectedEndOfFile(offset, length, at < file_length ? file_length - at : 0, file_length));
  }
  return at;
}

// `length` bytes at file position `at`, which file_position placed inside the file as it was opened.
Result<void> read_placed(const common::Fd& file, uint8_t* out, uint64_t length, uint64_t at, uint64_t file_length) {
  size_t got = 0;
  const int e = common::pread_opened_range(file.get(), out, length, at, &got);
  if (e == common::kFileShrank) return err(Hdf5Error::shrank(got, length, at, file_length));
  if (e != 0) return err(Hdf5Error::io_from_errno(e));
  return {};
}

}  // namespace

Result<void> Storage::read_into(uint64_t offset, uint64_t length, std::vector<uint8_t>& into) const {
  // On failure `into` keeps its old contents, because the assignment follows a successful read.
  ASSIGN_OR_RETURN(const ByteView view, read_at(offset, length));
  into.assign(view.data(), view.data() + view.size());
  return {};
}

Result<void> FileStorage::read_into(uint64_t offset, uint64_t length, std::vector<uint8_t>& into) const {
  // Counted before the bounds test, so a read refused there is recorded too.
  count_read(offset, length);
  ASSIGN_OR_RETURN(const uint64_t at, file_position(offset, length, base_, len_));
  // Bounded by the file's own length, as in read_at. Only the growth beyond the previous size is zeroed.
  into.resize(static_cast<size_t>(length));
  // The position has been tested by now, so an empty read beyond the end of the file still fails.
  // If the read below fails, `into` already has its new size and its contents must not be used.
  if (length == 0) return {};
  return read_placed(*file_, into.data(), length, at, len_);
}

Result<ByteView> FileStorage::read_at(uint64_t offset, uint64_t length) const {
  count_read(offset, length);
  ASSIGN_OR_RETURN(const uint64_t at, file_position(offset, length, base_, len_));
  if (length == 0) return ByteView();
  // `length` is bounded by the file's own length here, never by a size read from the file alone.
  std::shared_ptr<uint8_t[]> buf(new uint8_t[length]);
  // The buffer starts uninitialised; it reaches a view only after the whole range has been read,
  // and an error drops it.
  RETURN_IF_ERROR(read_placed(*file_, buf.get(), length, at, len_));
  return ByteView(std::move(buf), length, 0, length);
}

Result<void> ByteCursor::need(uint64_t n) const {
  // set_pos accepts any position, so one beyond the end is refused here, even for n = 0. With 10
  // bytes, position 8 and n = 4, the error reports 2 available. Success means n is at most len_,
  // which makes the callers' casts to size_t lossless.
  const auto end = pos_ > len_ ? std::nullopt : common::checked_add(pos_, n);
  if (!end || *end > len_) {
    return err(Hdf5Error::UnexpectedEof(pos_, n, pos_ < len_ ? len_ - pos_ : 0));
  }
  return {};
}

Result<uint8_t> ByteCursor::read_u8() {
  RETURN_IF_ERROR(need(1));
  return data_[pos_++];
}

Result<uint16_t> ByteCursor::read_u16() {
  RETURN_IF_ERROR(need(2));
  const uint16_t v = common::load_le16(data_ + pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t> ByteCursor::read_u32() {
  RETURN_IF_ERROR(need(4));
  const uint32_t v = common::load_le32(data_ + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> ByteCursor::read_u64() {
  RETURN_IF_ERROR(need(8));
  const uint64_t v = common::load_le64(data_ + pos_);
  pos_ += 8;
  return v;
}

Result<uint64_t> ByteCursor::read_offset(uint8_t size) {
  if (size != 2 && size != 4 && size != 8) return err(Hdf5Error::UnsupportedOffsetSize(size));
  return read_uint(size);
}

Result<uint64_t> ByteCursor::read_length(uint8_t size) {
  if (size != 2 && size != 4 && size != 8) return err(Hdf5Error::UnsupportedLengthSize(size));
  return read_uint(size);
}

Result<uint64_t> ByteCursor::read_uint(uint32_t width) {
  // The width is tested before the bounds, so a bad width is reported as such even at the end of
  // the data. Widths such as 3 are valid here, though read_offset and read_length refuse them.
  if (width == 0 || width > 8) {
    return err(Hdf5Error::UnsupportedIntegerWidth(width));
  }
  RETURN_IF_ERROR(need(width));
  const uint64_t v = common::load_le_n(data_ + pos_, width);
  pos_ += width;
  return v;
}

Result<std::span<const uint8_t>> ByteCursor::read_bytes(uint64_t n) {
  RETURN_IF_ERROR(need(n));
  std::span<const uint8_t> out(data_ + pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

Result<void> ByteCursor::skip(uint64_t n) {
  RETURN_IF_ERROR(need(n));
  pos_ += static_cast<size_t>(n);
  return {};
}

Result<void> ByteCursor::advance_to(size_t start, uint64_t length) {
  // Saturation keeps an oversized length from wrapping to a target behind the cursor, which would
  // look already reached. With start 16 and length 24 the target is 40: a cursor at 36 skips 4
  // bytes, one at 44 stays.
  const uint64_t target = common::saturating_add(start, length);
  if (pos_ >= target) return {};
  return skip(target - pos_);
}

Result<std::string> utf8_text(std::span<const uint8_t> bytes) {
  std::string_view sv(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto fault = common::utf8_check(sv)) {
    return err(Hdf5Error::InvalidData("invalid UTF-8 string: " + fault->message()));
  }
  return std::string(sv);
}

Result<std::string> ByteCursor::read_fixed_string(uint64_t n) {
  ASSIGN_OR_RETURN(auto bytes, read_bytes(n));
  size_t k = bytes.size();
  while (k > 0 && bytes[k - 1] == 0) --k;
  // The cursor has already moved past all n bytes, even if the text proves invalid.
  return utf8_text(bytes.first(k));
}

Result<std::string> ByteCursor::read_cstring() {
  const size_t start = pos_;
  size_t i = start;
  while (i < len_ && data_[i] != 0) ++i;
  // With no zero byte before the end, the error names where the text began.
  if (i >= len_) return err(Hdf5Error::UnexpectedEof(start, 1, 0));
  ASSIGN_OR_RETURN(auto text, utf8_text({data_ + start, i - start}));
  // Moved only once the text is valid, so a failed call leaves the cursor at the start of the
  // string.
  pos_ = i + 1;
  return text;
}

}  // namespace hdf5
