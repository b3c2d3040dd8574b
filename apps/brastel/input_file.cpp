#include "apps/brastel/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "apps/brastel/text.h"
#include "common/os_error.h"
#include "common/stream_bytes.h"

namespace brastel {

common::Result<InputFile, grib::GribError> InputFile::open(const std::string& path) {
  InputFile in;
  in.own_bytes_ = std::make_unique<MessageBytes>(0);
  in.bytes_ = in.own_bytes_.get();
  if (const int e = common::open_fd(path.c_str(), O_RDONLY, in.fd_)) return common::err(grib::GribError::io_errno(e));
  struct stat st {};
  if (::fstat(in.fd_.get(), &st) != 0) return common::err(grib::GribError::io_errno(errno));
  if (S_ISREG(st.st_mode)) {
    in.size_ = static_cast<uint64_t>(st.st_size);
    return in;
  }
  common::StreamBytes whole;
  if (const int e = whole.read_to_end(in.fd_.get())) return common::err(grib::GribError::io_errno(e));
  in.size_ = whole.size();
  in.stream_ = in.bytes_->hold_stream(std::move(whole));
  in.fd_.reset();
  return in;
}

common::Result<GribInput, std::string> open_grib_input(const std::string& path, MessageBytes& bytes) {
  const std::string shown = display_path(path);
  InputFile in;
  in.bytes_ = &bytes;
  if (const int e = common::open_fd(path.c_str(), O_RDONLY, in.fd_)) {
    return common::err(fmt::format("cannot open {}: {}", shown, common::os_error_text(e)));
  }
  const auto unreadable = [&](const std::string& why) {
    return common::err(fmt::format("cannot read the GRIB envelope of {}: {}", shown, why));
  };
  struct stat st {};
  if (::fstat(in.fd_.get(), &st) != 0) return unreadable(common::last_os_error_text());
  constexpr size_t kEnvelope = 8;
  uint8_t head[kEnvelope];
  if (S_ISREG(st.st_mode)) {
    in.size_ = static_cast<uint64_t>(st.st_size);
    // The first message's read goes on from these: they are read once.
    size_t got = 0;
    ++in.file_reads_;
    if (const int e = common::pread_range(in.fd_.get(), in.held_.data(), in.held_.size(), 0, &got)) {
      return unreadable(common::os_error_text(e));
    }
    if (got < kEnvelope) return unreadable("failed to fill whole buffer");
    in.held_at_ = 0;
    in.held_len_ = std::min<uint64_t>(got, in.size_);
    std::copy_n(in.held_.data(), kEnvelope, head);
  } else {
    // A stream (a pipe) cannot be read from its start twice: it is read whole, and converted from memory.
    common::StreamBytes whole;
    if (const int e = whole.read_to_end(in.fd_.get())) return unreadable(common::os_error_text(e));
    in.fd_.reset();
    in.size_ = whole.size();
    if (in.size_ < kEnvelope) return unreadable("failed to fill whole buffer");
    std::copy_n(whole.data(), kEnvelope, head);
    in.stream_ = bytes.hold_stream(std::move(whole));
  }
  if (head[0] != 'G' || head[1] != 'R' || head[2] != 'I' || head[3] != 'B') {
    return common::err(fmt::format("{} does not begin with a GRIB envelope", shown));
  }
  return GribInput{std::move(in), head[7]};
}

common::Result<std::span<const uint8_t>, grib::GribError> InputFile::read(uint64_t offset, uint64_t len) {
  if (!fd_.valid()) return bytes_->stream_read(offset, len);
  // The octets of the request the last read held go first; a request they cover needs no read at all.
  uint64_t have = 0;
  if (held_len_ != 0 && offset >= held_at_ && offset < held_at_ + held_len_) {
    have = std::min<uint64_t>(len, held_at_ + held_len_ - offset);
  }
  const uint64_t end = offset + len;
  const uint64_t ahead = have == len ? 0 : std::min(kReadAhead, size_ - end);
  uint8_t* into = bytes_->reading_buffer(len + ahead, size_);
  if (have != 0) std::memcpy(into, held_.data() + (offset - held_at_), have);
  if (have == len) return std::span<const uint8_t>(into, len);
  size_t got = 0;
  ++file_reads_;
  const int e = common::pread_opened_range(fd_.get(), into + have, len - have + ahead, offset + have, &got);
  // The envelope tests were made against the length the file had when it was opened; a file cut since
  // must not pass as a shorter message. Only the octets read ahead may be missing.
  if (e == common::kFileShrank && have + got < len) {
    return common::err(grib::GribError::io(
        grib::IoError{std::nullopt, common::file_shrank_text_in_message(have + got, len, offset)}));
  }
  if (e != 0 && e != common::kFileShrank) return common::err(grib::GribError::io_errno(e));
  hold_last(into, offset, have + got);
  return std::span<const uint8_t>(into, len);
}

void InputFile::hold_last(const uint8_t* read, uint64_t offset, uint64_t len) {
  const uint64_t n = std::min<uint64_t>(len, held_.size());
  std::memcpy(held_.data(), read + (len - n), n);
  held_at_ = offset + (len - n);
  held_len_ = static_cast<size_t>(n);
}

}  // namespace brastel
