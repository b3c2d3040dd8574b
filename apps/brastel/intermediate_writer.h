// The WPS intermediate file, version 5: per record five Fortran sequential unformatted records, big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/brastel/output_file.h"
#include "apps/brastel/record_map.h"
#include "apps/brastel/vtable.h"
#include "common/io.h"
#include "common/result.h"

namespace common {
class WorkerPool;
}

namespace brastel {

struct WriteEntry {
  const VtableField* field;  // FIELD, UNITS and DESC
  const IntermediateRecord* record;
};

struct WriteList {
  std::vector<WriteEntry> entries;  // descending XLVL, then Vtable order
  uint64_t records_held_blank_description = 0;
};

// The records to write, from the map after the rules have run. Records under a name the Vtable does not
// declare are neither written nor held.
WriteList build_write_list(const RecordMap& records, const std::vector<VtableField>& fields);

// The refusal when every decoded record is held back.
std::string all_held_message(uint64_t records_in_map);

// A buffered writer over one file descriptor. Every failure is kept as the system's error text.
class BufferedFile {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Writes to `fd`, which it owns from now on.
  explicit BufferedFile(common::Fd fd) : fd_(fd.release()) {}
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  ~BufferedFile();

  common::Result<void, std::string> write(const void* data, size_t size);
  common::Result<void, std::string> flush();
  // Flushes nothing; closes the descriptor and reports the close's own failure.
  common::Result<void, std::string> close();

 private:
  common::Result<void, std::string> write_all(const unsigned char* data, size_t size);

  int fd_ = -1;
  size_t used_ = 0;
  unsigned char buffer_[kBufferSize];
};

// Length (u32 big-endian), payload, length again.
common::Result<void, std::string> write_fortran_record(BufferedFile& out, const void* payload, size_t size);

// Writes every entry into the output (OutputFile: a temporary file, for a regular output, in place for a
// stream or a device), flushes and closes it, and hands it back not yet in place, so that the run delivers
// its report before the file replaces the one at the path (publish_intermediate_file); dropping it removes
// its temporary file. A failure leaves a file that stood at the path as it was, and no temporary file. With
// a pool of more than one worker, the big-endian values of the next records are composed on its workers
// while this thread writes; the file and every failure are those of a run without one.
common::Result<OutputFile, std::string> write_intermediate_file(const std::string& path, const WriteList& list,
                                                                std::string_view hdate, std::string_view map_source,
                                                                common::WorkerPool* pool = nullptr);
// Renames the written file over the output (nothing to do in place).
common::Result<void, std::string> publish_intermediate_file(OutputFile& written, const std::string& path);

}  // namespace brastel
