#include "apps/brastel/input_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "apps/brastel/text.h"
#include "common/os_error.h"

namespace brastel {

common::Result<InputFile, grib::GribError> InputFile::open(const std::string& path) {
  InputFile in;
  if (const int e = common::open_fd(path.c_str(), O_RDONLY, in.fd_)) return common::err(grib::GribError::io_errno(e));
  struct stat st {};
  if (::fstat(in.fd_.get(), &st) != 0) return common::err(grib::GribError::io_errno(errno));
  if (S_ISREG(st.st_mode)) {
    in.size_ = static_cast<uint64_t>(st.st_size);
    in.own_bytes_ = std::make_unique<MessageBytes>(0);
    in.bytes_ = in.own_bytes_.get();
    return in;
  }
  if (const int e = in.whole_.read_to_end(in.fd_.get())) return common::err(grib::GribError::io_errno(e));
  in.pins_ = std::make_unique<StreamPins>();
  in.size_ = in.whole_.size();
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
  uint8_t head[8];
  if (S_ISREG(st.st_mode)) {
    in.size_ = static_cast<uint64_t>(st.st_size);
    size_t got = 0;
    if (const int e = common::pread_range(in.fd_.get(), head, sizeof head, 0, &got)) {
      return unreadable(common::os_error_text(e));
    }
    if (got < sizeof head) return unreadable("failed to fill whole buffer");
  } else {
    // A stream (a pipe) cannot be read from its start twice: it is read whole, and converted from memory.
    if (const int e = in.whole_.read_to_end(in.fd_.get())) return unreadable(common::os_error_text(e));
    in.pins_ = std::make_unique<StreamPins>();
    in.fd_.reset();
    in.size_ = in.whole_.size();
    if (in.size_ < sizeof head) return unreadable("failed to fill whole buffer");
    std::copy_n(in.whole_.data(), sizeof head, head);
  }
  if (head[0] != 'G' || head[1] != 'R' || head[2] != 'I' || head[3] != 'B') {
    return common::err(fmt::format("{} does not begin with a GRIB envelope", shown));
  }
  return GribInput{std::move(in), head[7]};
}

common::Result<std::span<const uint8_t>, grib::GribError> InputFile::read(uint64_t offset, uint64_t len) {
  if (!fd_.valid()) {
    if (offset < whole_.discarded()) {
      return common::err(grib::GribError::io(grib::IoError{
          std::nullopt, fmt::format("a stream is read forward only: its bytes before offset {} were let go, {} "
                                    "bytes wanted at offset {}",
                                    whole_.discarded(), len, offset)}));
    }
    // The bytes before this read are no longer viewed, unless a message among them is kept: a stream held
    // whole then costs its memory only until it is converted, not until the run ends.
    const std::optional<uint64_t> kept = pins_->earliest();
    whole_.discard_before(kept && *kept < offset ? *kept : offset);
    last_read_ = offset;
    return whole_.bytes().subspan(offset, len);
  }
  uint8_t* into = bytes_->reading_buffer(len, size_);
  size_t got = 0;
  // The envelope tests were made against the length the file had when it was opened; a file cut since
  // must not pass as a shorter message.
  const int e = common::pread_opened_range(fd_.get(), into, len, offset, &got);
  if (e == common::kFileShrank) {
    return common::err(
        grib::GribError::io(grib::IoError{std::nullopt, common::file_shrank_text_in_message(got, len, offset)}));
  }
  if (e != 0) return common::err(grib::GribError::io_errno(e));
  return std::span<const uint8_t>(into, len);
}

KeptMessage InputFile::keep() {
  if (!fd_.valid()) return KeptMessage(pins_.get(), last_read_);
  return bytes_->keep();
}

}  // namespace brastel
