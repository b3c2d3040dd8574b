#include "apps/brastel/intermediate_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "apps/brastel/text.h"
#include "common/huge_pages.h"
#include "common/io.h"
#include "common/os_error.h"
#include "grib/float_format.h"

namespace brastel {
namespace {

constexpr int32_t kFormatVersion = 5;
constexpr size_t kHeaderSize = 156;
constexpr size_t kGridSize = 28;

void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void put_f32(unsigned char* p, float v) { put_be32(p, std::bit_cast<uint32_t>(v)); }
void put_i32(unsigned char* p, int32_t v) { put_be32(p, static_cast<uint32_t>(v)); }
inline void put_f32_run(unsigned char* p, const float* values, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const uint32_t swapped = __builtin_bswap32(std::bit_cast<uint32_t>(values[k]));
    std::memcpy(p + 4 * k, &swapped, 4);
  }
}

// A fixed-width Fortran character item: the first `width` bytes, or the text padded with blanks.
void put_text(unsigned char* p, size_t width, std::string_view text) {
  const size_t n = std::min(width, text.size());
  std::memcpy(p, text.data(), n);
  std::memset(p + n, ' ', width - n);
}

using SlabBytes = std::vector<unsigned char, common::HugePageAllocator<unsigned char>>;

// The slab's record in one large write: its markers and big-endian values composed in `scratch`, which is
// reused from one record to the next.
common::Result<void, std::string> write_slab(BufferedFile& out, const Slab& slab, SlabBytes& scratch) {
  // The slab's byte length was bounded by the grid check's vectors, which already hold it in memory.
  const uint64_t bytes = static_cast<uint64_t>(slab.size()) * 4;
  if (bytes > UINT32_MAX) {
    return common::err(fmt::format("slab of {} values does not fit one Fortran record", slab.size()));
  }
  const size_t total = static_cast<size_t>(bytes) + 8;
  if (scratch.size() < total) scratch.resize(total);
  unsigned char* p = scratch.data();
  put_be32(p, static_cast<uint32_t>(bytes));
  // In runs of constant length, which the compiler turns into vector byte swaps.
  constexpr size_t kRun = 1024;
  size_t k = 0;
  for (; slab.size() - k >= kRun; k += kRun) put_f32_run(p + 4 + 4 * k, slab.data() + k, kRun);
  put_f32_run(p + 4 + 4 * k, slab.data() + k, slab.size() - k);
  put_be32(p + 4 + bytes, static_cast<uint32_t>(bytes));
  return out.write(p, total);
}

common::Result<void, std::string> write_entry(BufferedFile& out, const WriteEntry& entry, std::string_view hdate,
                                              std::string_view map_source, SlabBytes& scratch) {
  const IntermediateRecord& rec = *entry.record;
  unsigned char version[4];
  put_i32(version, kFormatVersion);
  RETURN_IF_ERROR(write_fortran_record(out, version, sizeof version));

  unsigned char header[kHeaderSize];
  put_text(header + 0, 24, hdate);
  put_f32(header + 24, 0.0f);  // XFCST: an analysis
  put_text(header + 28, 32, map_source);
  put_text(header + 60, 9, entry.field->name);
  put_text(header + 69, 25, entry.field->units);
  put_text(header + 94, 46, entry.field->description);
  put_f32(header + 140, rec.xlvl);
  put_be32(header + 144, static_cast<uint32_t>(rec.grid.nx));
  put_be32(header + 148, static_cast<uint32_t>(rec.grid.ny));
  put_i32(header + 152, 0);  // IPROJ: cylindrical equidistant
  RETURN_IF_ERROR(write_fortran_record(out, header, sizeof header));

  unsigned char grid[kGridSize];
  std::memcpy(grid, "SWCORNER", 8);
  put_f32(grid + 8, rec.grid.startlat);
  put_f32(grid + 12, rec.grid.startlon);
  put_f32(grid + 16, rec.grid.deltalat);
  put_f32(grid + 20, rec.grid.deltalon);
  put_f32(grid + 24, rec.grid.earth_radius_km);
  RETURN_IF_ERROR(write_fortran_record(out, grid, sizeof grid));

  const unsigned char earth_relative[4] = {0, 0, 0, 0};  // logical false: winds are grid-relative
  RETURN_IF_ERROR(write_fortran_record(out, earth_relative, sizeof earth_relative));

  return write_slab(out, rec.slab, scratch);
}

}  // namespace

WriteList build_write_list(const RecordMap& records, const std::vector<VtableField>& fields) {
  // A NaN level is collected once and ordered last, so that the sort has a strict order to work with.
  auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  std::vector<float> levels;
  for (const auto& entry : records) {
    const float x = entry.first.xlvl;
    if (std::none_of(levels.begin(), levels.end(), [&](float y) { return same(x, y); })) levels.push_back(x);
  }
  std::stable_sort(levels.begin(), levels.end(), [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
  });

  WriteList list;
  for (const float x : levels) {
    for (const auto& field : fields) {
      const IntermediateRecord* rec = records.find(field.name, x);
      if (!rec) continue;
      if (description_is_blank(field)) {
        ++list.records_held_blank_description;
      } else {
        list.entries.push_back({&field, rec});
      }
    }
  }
  return list;
}

std::string all_held_message(uint64_t records_in_map) {
  return fmt::format(
      "every one of the {} decoded fields is held back by its Vtable row's blank Description column; refusing "
      "to write an empty intermediate file",
      records_in_map);
}

common::Result<BufferedFile, std::string> BufferedFile::create(const std::string& path) {
  common::Fd fd;
  if (const int e = common::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, fd, 0666)) {
    return common::err(common::os_error_text(e));
  }
  return BufferedFile(fd.release());
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept : fd_(other.fd_), used_(other.used_) {
  std::memcpy(buffer_, other.buffer_, used_);
  other.fd_ = -1;
  other.used_ = 0;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<void, std::string> BufferedFile::write_all(const unsigned char* data, size_t size) {
  if (const int e = common::write_all(fd_, data, size)) return common::err(common::io_error_text(e));
  return {};
}

common::Result<void, std::string> BufferedFile::write(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (fd_ < 0) return common::err(std::string("write on a closed file"));
  if (used_ + size <= kBufferSize) {
    std::memcpy(buffer_ + used_, p, size);
    used_ += size;
    return {};
  }
  RETURN_IF_ERROR(flush());
  if (size >= kBufferSize) return write_all(p, size);
  std::memcpy(buffer_, p, size);
  used_ = size;
  return {};
}

common::Result<void, std::string> BufferedFile::flush() {
  if (fd_ < 0) return common::err(std::string("flush on a closed file"));
  const size_t n = used_;
  used_ = 0;  // a failed write is not retried: the record it belonged to is lost either way
  return write_all(buffer_, n);
}

common::Result<void, std::string> BufferedFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0) return common::err(common::last_os_error_text());
  return {};
}

common::Result<void, std::string> write_fortran_record(BufferedFile& out, const void* payload, size_t size) {
  if (size > UINT32_MAX) return common::err(fmt::format("payload of {} bytes does not fit one Fortran record", size));
  unsigned char marker[4];
  put_be32(marker, static_cast<uint32_t>(size));
  RETURN_IF_ERROR(out.write(marker, 4));
  RETURN_IF_ERROR(out.write(payload, size));
  return out.write(marker, 4);
}

common::Result<void, std::string> write_intermediate_file(const std::string& path, const WriteList& list,
                                                          std::string_view hdate, std::string_view map_source) {
  auto created = BufferedFile::create(path);
  if (!created.ok()) return common::err(fmt::format("cannot write {}: {}", display_path(path), created.error()));
  BufferedFile out = std::move(created).value();
  SlabBytes scratch;
  for (const auto& entry : list.entries) {
    auto written = write_entry(out, entry, hdate, map_source, scratch);
    if (!written.ok()) {
      return common::err(fmt::format("writing {} at level {}: {}", entry.field->name,
                                     grib::format_message_float(entry.record->xlvl), written.error()));
    }
  }
  auto flushed = out.flush();
  if (!flushed.ok()) return common::err(fmt::format("flushing {}: {}", display_path(path), flushed.error()));
  auto closed = out.close();
  if (!closed.ok()) return common::err(fmt::format("closing {}: {}", display_path(path), closed.error()));
  return {};
}

}  // namespace brastel
