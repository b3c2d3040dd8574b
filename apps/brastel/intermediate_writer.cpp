#include "apps/brastel/intermediate_writer.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "apps/brastel/output_file.h"
#include "apps/brastel/text.h"
#include "common/huge_pages.h"
#include "common/io.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "common/worker_pool.h"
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
// Four values at a time in a vector of the baseline instruction set, the swap spelled out in shifts and
// masks: a byte-swap builtin, or a loop the compiler recognises as one, stays one value at a time without a
// byte shuffle instruction.
inline void put_f32_run(unsigned char* p, const float* values, size_t n) {
  using Lanes = uint32_t __attribute__((vector_size(16)));
  size_t k = 0;
  for (; n - k >= 4; k += 4) {
    Lanes v;
    std::memcpy(&v, values + k, sizeof v);
    v = (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
    std::memcpy(p + 4 * k, &v, sizeof v);
  }
  for (; k < n; ++k) put_f32(p + 4 * k, values[k]);
}

// A fixed-width Fortran character item: the text padded with blanks, or cut to at most `width` bytes between
// characters, never inside a UTF-8 sequence (the date is the user's text, names, units and descriptions the
// Vtable's: any of them may hold characters of several bytes).
void put_text(unsigned char* p, size_t width, std::string_view text) {
  text = common::utf8_prefix(text, width);
  const size_t n = text.size();
  std::memcpy(p, text.data(), n);
  std::memset(p + n, ' ', width - n);
}

// Sized without values: every byte handed to the write is composed first.
using SlabBytes = std::vector<unsigned char, common::HugePageAllocator<unsigned char, true>>;

// The slab's byte length, bounded by the grid check's vectors, which already hold it in memory; a record
// longer than its 32-bit markers can say is refused.
common::Result<size_t, std::string> slab_record_size(const Slab& slab) {
  const uint64_t bytes = static_cast<uint64_t>(slab.size()) * 4;
  if (bytes > UINT32_MAX) {
    return common::err(fmt::format("slab of {} values does not fit one Fortran record", slab.size()));
  }
  return static_cast<size_t>(bytes) + 8;
}

// The slab's record, its markers and big-endian values, composed into `bytes`, which grows as needed and is
// reused from one record to the next. Only for a slab whose record size was accepted.
void compose_slab(const Slab& slab, SlabBytes& bytes) {
  const size_t payload = slab.size() * 4;
  if (bytes.size() < payload + 8) bytes.resize(payload + 8);
  unsigned char* p = bytes.data();
  put_be32(p, static_cast<uint32_t>(payload));
  put_f32_run(p + 4, slab.data(), slab.size());
  put_be32(p + 4 + payload, static_cast<uint32_t>(payload));
}

// The slab records of a list, composed ahead of the writes. With a pool, entry k is composed into slot
// k % depth by a worker while this thread writes the entries before it, and its slot passes to entry
// k + depth once it is written; the write of the values, one thread's copy into the file, is then all that
// stays in line. Without one, each record is composed into one buffer when its turn comes.
class SlabComposer {
 public:
  SlabComposer(const WriteList& list, common::WorkerPool* pool) : list_(list) {
    size_t depth = 1;
    if (pool != nullptr && pool->size() > 1 && list.entries.size() > 1 && largest_slab(list) >= kAheadValues) {
      depth = std::min({pool->size(), kMaxAhead, list.entries.size()});
    }
    slots_.resize(depth);
    if (depth == 1) return;
    pool_ = pool;
    for (size_t k = 0; k < depth; ++k) start(k);
  }
  SlabComposer(const SlabComposer&) = delete;
  SlabComposer& operator=(const SlabComposer&) = delete;
  // The workers compose into the slots and read the list: none may still be at it.
  ~SlabComposer() {
    for (Slot& slot : slots_) {
      if (slot.task.valid()) (void)slot.task.wait();
    }
  }

  // The record of entry k, `size` bytes long; the entries are taken in order, each once.
  common::Result<const unsigned char*, std::string> take(size_t k) {
    Slot& slot = slots_[k % slots_.size()];
    if (pool_ == nullptr) {
      compose_slab(list_.entries[k].record->slab, slot.bytes);
      return slot.bytes.data();
    }
    auto composed = slot.task.wait();
    if (!composed.ok()) return common::err(std::move(composed).error().text);
    return slot.bytes.data();
  }

  // Entry k is written: its slot goes to the entry `depth` places on.
  void written(size_t k) {
    if (pool_ != nullptr && k + slots_.size() < list_.entries.size()) start(k + slots_.size());
  }

 private:
  // Enough slots to keep the writing thread busy: composing a record takes about as long as writing it.
  static constexpr size_t kMaxAhead = 4;
  // Below this many values a record is composed in about the time a hand-over takes.
  static constexpr uint64_t kAheadValues = uint64_t{1} << 16;

  struct Slot {
    SlabBytes bytes;
    common::WorkerPool::Task<common::WorkItemFault> task;
  };

  static uint64_t largest_slab(const WriteList& list) {
    uint64_t most = 0;
    for (const WriteEntry& e : list.entries) most = std::max<uint64_t>(most, e.record->slab.size());
    return most;
  }

  void start(size_t k) {
    Slot* slot = &slots_[k % slots_.size()];
    const Slab* slab = &list_.entries[k].record->slab;
    slot->task = pool_->submit([slot, slab]() -> common::Result<void, common::WorkItemFault> {
      // A slab too long for its markers is refused by the writing thread before it asks for the record.
      if (slab_record_size(*slab).ok()) compose_slab(*slab, slot->bytes);
      return {};
    });
  }

  const WriteList& list_;
  common::WorkerPool* pool_ = nullptr;
  std::vector<Slot> slots_;
};

common::Result<void, std::string> write_entry(BufferedFile& out, const WriteEntry& entry, std::string_view hdate,
                                              std::string_view map_source, SlabComposer& slabs, size_t k) {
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
  put_i32(header + 152, rec.grid.iproj);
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

  ASSIGN_OR_RETURN(const size_t size, slab_record_size(rec.slab));
  ASSIGN_OR_RETURN(const unsigned char* bytes, slabs.take(k));
  RETURN_IF_ERROR(out.write(bytes, size));
  slabs.written(k);
  return {};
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

common::Result<OutputFile, std::string> write_intermediate_file(const std::string& path, const WriteList& list,
                                                                std::string_view hdate, std::string_view map_source,
                                                                common::WorkerPool* pool) {
  auto opened = OutputFile::open(path);
  if (!opened.ok()) return common::err(std::move(opened).error());
  OutputFile destination = std::move(opened).value();
  BufferedFile out(destination.take_fd());
  SlabComposer slabs(list, pool);
  for (size_t k = 0; k < list.entries.size(); ++k) {
    const WriteEntry& entry = list.entries[k];
    auto written = write_entry(out, entry, hdate, map_source, slabs, k);
    if (!written.ok()) {
      return common::err(fmt::format("writing {} at level {}: {}", entry.field->name,
                                     grib::format_message_float(entry.record->xlvl), written.error()));
    }
  }
  auto flushed = out.flush();
  if (!flushed.ok()) return common::err(fmt::format("flushing {}: {}", display_path(path), flushed.error()));
  auto closed = out.close();
  if (!closed.ok()) return common::err(fmt::format("closing {}: {}", display_path(path), closed.error()));
  return destination;
}

common::Result<void, std::string> publish_intermediate_file(OutputFile& written, const std::string& path) {
  // The line names the temporary and the file it was renamed over (the file a link at `path` names).
  (void)path;
  return written.publish();
}

}  // namespace brastel
