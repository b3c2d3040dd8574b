// fuzz-target-libs: velmora_lib
// The whole frame action on a mutated classic tape: the bytes become the tape file of a frame request
// (valid time from its Times variable), the frame is published, and when that succeeds a second frame
// reads the accumulation state the first one left behind. The static action runs on the same tape.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "apps/velmora/request.h"
#include "apps/velmora/tape_actions.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    // In memory where the system offers it: the tape and the published files are rewritten per input.
    const fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("velmora_frame_fuzz." + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool write_bytes(const fs::path& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

velmora::Request request(const std::string& action, const fs::path& tape, const fs::path& out) {
  velmora::Request r;
  r.action = action;
  r.tape = tape.string();
  r.out = out.string();
  r.id = "fuzz";
  r.init = "2024-01-01T00:00:00Z";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tape reader checks the magic before anything else; other inputs teach the fuzzer nothing here.
  if (size < 4 || data[0] != 'C' || data[1] != 'D' || data[2] != 'F') return 0;
  const fs::path tape = work_dir() / "tape.nc";
  const fs::path out = work_dir() / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  if (!write_bytes(tape, data, size)) return 0;

  auto first = velmora::run_frame(request("frame", tape, out));
  if (first) {
    velmora::Request next = request("frame", tape, out);
    if (const velmora::JsonValue* acc = first.value().find("acc")) {
      if (const std::string* path = acc->as_string()) next.previous = *path;
    }
    (void)velmora::run_frame(next);
  }
  (void)velmora::run_static(request("static", tape, out));
  return 0;
}
