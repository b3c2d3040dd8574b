// Atomic file replacement, used for every file velmora publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/paths.h"
#include "common/io.h"
#include "common/publish.h"
#include "common/result.h"

namespace velmora {

// What a failure to make a published file's directory calls it.
inline constexpr std::string_view kOutputDirectory = "output directory";
inline constexpr std::string_view kAccumulationDirectory = "accumulation directory";

// An advisory lock (flock) on a directory, held until the object goes. Every publisher of a file takes the
// directory's lock exclusively around its temporary file and the rename, so two runs publishing into one
// directory take turns instead of removing or renaming each other's temporary file; a reader of a set of
// files that belong together takes it shared. The lock lives on the directory's inode, whatever path
// names it, and ends with the process, so a killed writer never leaves it held.
//
// Taking it is best effort: a directory that cannot be opened for reading, or a file system without
// flock, gives an empty lock, and the caller goes on as an uncoordinated writer.
class DirectoryLock {
 public:
  enum class Mode { kShared, kExclusive };
  DirectoryLock() = default;
  // Waits until the lock of `dir` (the empty path is the current directory) is granted.
  static DirectoryLock acquire(std::string_view dir, Mode mode);
  // The lock of the directory `path` is in.
  static DirectoryLock of_parent(std::string_view path, Mode mode);
  bool held() const { return fd_.valid(); }
  // Held, and on the directory `dir` names (the empty path is the current directory).
  bool covers(std::string_view dir) const;

 private:
  common::Fd fd_;
};

// After success the file at path holds exactly the bytes; the content goes to "<path>.tmp" first, is
// flushed to disk and renamed over the target, so a reader never sees a partial file. On failure the
// target keeps its earlier content and the temporary file is removed. The directory's lock is held from the temporary file's
// creation to the rename.
common::Result<void, std::string> write_file_atomic(std::string_view path, const void* data, size_t size);

// Files published together, all or none: each is written whole to its temporary file "<path>.tmp" and
// closed with its result checked, and only commit() renames them over their targets, in the order they
// were staged, with the terminating signals held until the last rename (common/publish.h). A set dropped
// before its commit, or whose commit fails, removes every temporary file not yet renamed, so the files
// published before stay as they were. The exclusive lock of each target's directory is taken with its
// first temporary file and held until the set goes.
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Writes the bytes to the temporary file of `path` (creating the missing directories on its way, the
  // last of which a failure calls `directory`) and returns the temporary file's path, which may be read
  // back until the commit. Failures name the step and the path; a failed stage leaves no temporary file of
  // its own.
  common::Result<std::string, std::string> stage(std::string_view path, const void* data, size_t size,
                                                 std::string_view directory = kOutputDirectory);
  common::Result<std::string, std::string> stage(std::string_view path, std::string_view text,
                                                 std::string_view directory = kOutputDirectory) {
    return stage(path, text.data(), text.size(), directory);
  }
  // Publishes every staged file, all or none (common/publish.h): a target that is not a regular file fails
  // the commit before the first rename, and a failed rename puts the earlier files back.
  common::Result<void, std::string> commit();

 private:
  std::vector<DirectoryLock> locks_;
  // After the locks, so the temporaries are removed before the locks that keep their names this run's own go.
  common::PublishSet files_;
};

inline common::Result<void, std::string> write_file_atomic(std::string_view path, std::string_view text) {
  return write_file_atomic(path, text.data(), text.size());
}
inline common::Result<void, std::string> write_file_atomic(std::string_view path, const std::vector<uint8_t>& bytes) {
  return write_file_atomic(path, bytes.data(), bytes.size());
}

}  // namespace velmora
