#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/brastel/run.h"
#include "build_marker.h"
#include "common/temporary_files.h"

// The marker stays in the program image so that a binary can be traced to its source revision; it is never
// printed.
[[gnu::used]] static const char kBuildMarker[] = TOVRA_BUILD_MARKER;

// A standard output or error the program was started without is held by a descriptor that refuses writes
// (the read end of a pipe of its own), so that no file the run opens takes its number: the report and the
// error lines would otherwise be written into the intermediate file.
static void hold_closed_standard_streams() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int ends[2];
    if (::pipe(ends) != 0) return;
    // The pipe takes the lowest free numbers, fd among them or below it (a closed standard input).
    if (ends[0] != fd) (void)::dup2(ends[0], fd);
    for (const int end : ends) {
      if (end != fd) (void)::close(end);
    }
  }
}

int main(int argc, char** argv) {
  hold_closed_standard_streams();
  // A reader that closed the pipe gives the report's write EPIPE, an error line and status 1, not the
  // signal's silent end.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit fails with EFBIG and names the record it was writing; the temporary
  // file goes, as on a full disk. A terminating signal removes it too.
  std::signal(SIGXFSZ, SIG_IGN);
  common::remove_temporaries_on_termination();
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  auto result = brastel::run(args);
  if (!result.ok()) {
    std::fprintf(stderr, "brastel: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
