// Atomic file replacement, used for every file velmora publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/velmora/paths.h"
#include "common/io.h"
#include "common/result.h"

namespace velmora {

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

 private:
  common::Fd fd_;
};

// After success the file at path holds exactly the bytes; the content goes to "<path>.tmp" first and is
// renamed over the target, so a reader never sees a partial file. On failure the target keeps its earlier
// content and the temporary file is removed. The directory's lock is held from the temporary file's
// creation to the rename.
common::Result<void, std::string> write_file_atomic(std::string_view path, const void* data, size_t size);

// write_file_atomic for a caller that already holds the exclusive lock of the path's directory (a lock
// taken twice by one process through two descriptors would wait for itself).
common::Result<void, std::string> write_file_atomic_locked(std::string_view path, const void* data, size_t size);

inline common::Result<void, std::string> write_file_atomic(std::string_view path, std::string_view text) {
  return write_file_atomic(path, text.data(), text.size());
}
inline common::Result<void, std::string> write_file_atomic(std::string_view path, const std::vector<uint8_t>& bytes) {
  return write_file_atomic(path, bytes.data(), bytes.size());
}
inline common::Result<void, std::string> write_file_atomic_locked(std::string_view path, std::string_view text) {
  return write_file_atomic_locked(path, text.data(), text.size());
}

}  // namespace velmora
