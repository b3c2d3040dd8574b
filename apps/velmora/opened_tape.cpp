/*
 * Opens a tape together with the pool its reads decode on, and later hands it to a worker to be
 * destroyed. The same pool serves for both when the tape has one.
 */
#include "apps/velmora/opened_tape.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "common/worker_pool.h"
#include "netcdf/open.h"

namespace velmora {

common::Result<OpenedTape, std::string> open_tape(const std::string& path) {
  return open_tape(path, netcdf::TapeOptions());
}

common::Result<OpenedTape, std::string> open_tape(const std::string& path, const netcdf::TapeOptions& options) {
  auto r = netcdf::open_netcdf_file(path, options);
  if (!r) return common::err(fmt::format("{}: {}", common::utf8_lossy(path), r.error().message()));
  netcdf::NetcdfFile file = std::move(r).value();
  // The pool the tape's reads decode on, which only a tape whose chunks are decoded on a pool keeps.
  common::WorkerPool* pool = file.pool();
  return OpenedTape{std::move(file), pool};
}

// Keeps the pool's task type out of the header, which only forward-declares WorkerPool.
struct BackgroundRelease::Task {
  common::WorkerPool::Task<common::WorkItemFault> task;
};

// Defaulted here because unique_ptr needs the complete Task to destroy it.
BackgroundRelease::BackgroundRelease() = default;
BackgroundRelease::BackgroundRelease(BackgroundRelease&&) noexcept = default;
BackgroundRelease::~BackgroundRelease() = default;

BackgroundRelease release_in_background(OpenedTape tape) {
  BackgroundRelease release;
  // Chosen before the tape is moved into the closure below.
  common::WorkerPool& pool = tape.pool ? *tape.pool : common::WorkerPool::shared();
  release.task_ = std::make_unique<BackgroundRelease::Task>();
  release.task_->task =
      pool.submit([gone = std::make_shared<OpenedTape>(std::move(tape))]() mutable -> common::Result<void, common::WorkItemFault> {
        // Frees the tape inside the task, on the worker, not whenever the closure itself is
        // destroyed.
        gone.reset();
        return {};
      });
  return release;
}

}  // namespace velmora
