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

int main(int argc, char** argv) {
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
