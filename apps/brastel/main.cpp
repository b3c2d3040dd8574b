#include <cstdio>
#include <string>
#include <vector>

#include "apps/brastel/run.h"
#include "build_marker.h"

// The marker stays in the program image so that a binary can be traced to its source revision; it is never
// printed.
[[gnu::used]] static const char kBuildMarker[] = TOVRA_BUILD_MARKER;

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  auto result = brastel::run(args);
  if (!result.ok()) {
    std::fprintf(stderr, "brastel: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
