// Where the intermediate file's bytes go. A regular file, or a path where nothing stands yet, is written to
// a temporary file in the same directory and renamed over the output only once every byte is written and
// the descriptor closed (common/publish.h, the way every program publishes), so a run that fails part way
// (a full disk, a file-size limit, a terminating signal, a report that cannot be delivered) leaves the file
// that stood there whole and no temporary file. What cannot be replaced by a rename is written in place: a
// terminal, a FIFO, a device, and the file that is this process's own standard error (--out /dev/stderr).
// An output that is this process's standard output (--out /dev/stdout) never gets here: the run refuses it
// before it reads anything, since the report is written there.
#pragma once

#include <string>

#include "common/io.h"
#include "common/publish.h"
#include "common/result.h"

namespace brastel {

class OutputFile {
 public:
  // Opens the destination of `path` for writing. The temporary file is created exclusively, never through a
  // link, with permission bits 0666 before the umask (the output's own once renamed). In place, the path is
  // opened as before: created if missing, truncated if present. A failure is the whole line after the
  // program's name: "cannot write {path}: {system's text}" for the output itself, or with the step and the
  // temporary's path ("cannot write out/met.int: cannot create the temporary file
  // out/.brastel-1-0.tmp: Permission denied (os error 13)").
  static common::Result<OutputFile, std::string> open(const std::string& path);

  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;
  // A temporary file that was never published is removed (by files_, after fd_ is closed).
  ~OutputFile() = default;

  // The descriptor to write to; handed over once.
  common::Fd take_fd() { return std::move(fd_); }
  // Renames the temporary file over the output (nothing to do in place). Called after the descriptor was
  // closed without error; on failure the temporary file is removed and the line returned ("cannot rename
  // {temporary} over {path}: {system's text}").
  common::Result<void, std::string> publish();

 private:
  OutputFile() = default;

  // The temporary file and what it is renamed to; empty when written in place, or once published.
  common::PublishSet files_;
  common::Fd fd_;
};

}  // namespace brastel
