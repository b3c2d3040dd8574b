// The driver the frame harnesses share: the input becomes the tape file of a frame request (valid time
// from its Times variable), the frame is published, and when that succeeds a second frame reads the
// accumulation state the first one left behind. The static action runs on the same tape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "apps/velmora/request.h"
#include "apps/velmora/tape_actions.h"
#include "fuzz/scratch.h"

namespace fuzz_frame {

namespace fs = std::filesystem;

inline velmora::Request request(const std::string& action, const fs::path& tape, const fs::path& out) {
  velmora::Request r;
  r.action = action;
  r.tape = tape.string();
  r.out = out.string();
  r.id = "fuzz";
  r.init = "2024-01-01T00:00:00Z";
  return r;
}

// Runs frame, the follow-up frame and static on the input as a tape; `harness` names the work directory.
inline void run_tape(const char* harness, const uint8_t* data, size_t size) {
  const fs::path tape = fuzz_scratch::dir(harness) / "tape.nc";
  const fs::path out = fuzz_scratch::dir(harness) / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  if (!fuzz_scratch::write_bytes(tape, data, size)) return;

  auto first = velmora::run_frame(request("frame", tape, out));
  if (first) {
    velmora::Request next = request("frame", tape, out);
    if (const velmora::JsonValue* acc = first.value().find("acc")) {
      if (const std::string* path = acc->as_string()) next.previous = *path;
    }
    (void)velmora::run_frame(next);
  }
  (void)velmora::run_static(request("static", tape, out));
}

}  // namespace fuzz_frame
