#include "apps/brastel/input_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fmt/format.h>

namespace brastel {

common::Result<InputFile, grib::GribError> InputFile::open(const std::string& path) {
  InputFile in;
  if (const int e = common::open_fd(path.c_str(), O_RDONLY, in.fd_)) return common::err(grib::GribError::io_errno(e));
  struct stat st {};
  if (::fstat(in.fd_.get(), &st) != 0) return common::err(grib::GribError::io_errno(errno));
  if (S_ISREG(st.st_mode)) {
    in.size_ = static_cast<uint64_t>(st.st_size);
    return in;
  }
  if (const int e = common::read_to_end(in.fd_.get(), in.whole_)) return common::err(grib::GribError::io_errno(e));
  in.size_ = in.whole_.size();
  in.fd_.reset();
  return in;
}

InputFile InputFile::from_bytes(std::vector<uint8_t> bytes) {
  InputFile in;
  in.whole_ = std::move(bytes);
  in.size_ = in.whole_.size();
  return in;
}

common::Result<std::span<const uint8_t>, grib::GribError> InputFile::read(uint64_t offset, uint64_t len) {
  if (!fd_.valid()) return std::span<const uint8_t>(whole_).subspan(offset, len);
  if (len > buffer_.capacity) {
    // Messages of one file often grow by a few octets from one to the next; doubling (up to the file's
    // length) keeps each growth from mapping and faulting in a fresh buffer of the same size.
    const uint64_t capacity = std::max(len, std::min(size_, 2 * buffer_.capacity));
    buffer_.bytes.reset();
    buffer_.capacity = 0;
    buffer_.bytes = std::unique_ptr<uint8_t[], ReleaseBuffer>(
        common::HugePageAllocator<uint8_t>().allocate(capacity), ReleaseBuffer{capacity});
    buffer_.capacity = capacity;
    // Faulted in by one call rather than a trap per small page as the read fills it. The fields being
    // decoded hold several buffers at once, so each message read while the workers fault in their own
    // memory may land in a fresh one; faults taken one by one then queue behind theirs. A hint only.
    if (capacity >= common::HugePageAllocator<uint8_t>::kMapped) {
      ::madvise(buffer_.bytes.get(), capacity & ~uint64_t{4095}, MADV_POPULATE_WRITE);
    }
  }
  size_t got = 0;
  if (const int e = common::pread_range(fd_.get(), buffer_.bytes.get(), len, offset, &got)) {
    return common::err(grib::GribError::io_errno(e));
  }
  // The envelope tests were made against the length the file had when it was opened; a file cut since
  // must not pass as a shorter message.
  if (got != len) {
    return common::err(grib::GribError::io(grib::IoError{
        std::nullopt, fmt::format("the file shrank while it was read: {} bytes wanted at offset {}, {} there",
                                  len, offset, got)}));
  }
  return std::span<const uint8_t>(buffer_.bytes.get(), len);
}

InputBuffer InputFile::exchange_buffer(InputBuffer spare) {
  if (!fd_.valid()) return spare;
  std::swap(buffer_, spare);
  return spare;
}

}  // namespace brastel
