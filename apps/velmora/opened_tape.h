// Opening the request's tape, and letting it go while the program goes on with its own work. A tape that
// cannot be opened fails with velmora's error line for it, "{path}: {message}", the path with invalid UTF-8
// shown as U+FFFD.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "netcdf/netcdf_file.h"

namespace common {
class WorkerPool;
}  // namespace common

namespace velmora {

// The open tape.
struct OpenedTape {
  netcdf::NetcdfFile file;
  // The pool the tape's chunks are decoded on, when not the program's shared one.
  common::WorkerPool* pool = nullptr;
};

common::Result<OpenedTape, std::string> open_tape(const std::string& path);
// The same with options of the caller's (a chunk-cache budget, a filter registry, a pool; netcdf/open.h).
common::Result<OpenedTape, std::string> open_tape(const std::string& path, const netcdf::TapeOptions& options);

// The letting go of a tape handed to the worker pool: taking apart the metadata of a tape of thousands of
// variables takes milliseconds, which the caller spends on its own work meanwhile. Dropping the result
// waits for the tape to be gone.
class BackgroundRelease {
 public:
  BackgroundRelease();
  BackgroundRelease(BackgroundRelease&&) noexcept;
  ~BackgroundRelease();

 private:
  friend BackgroundRelease release_in_background(OpenedTape tape);
  struct Task;
  std::unique_ptr<Task> task_;
};
BackgroundRelease release_in_background(OpenedTape tape);

}  // namespace velmora
