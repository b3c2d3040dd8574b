// velmora: one JSON request on standard input, one JSON response on standard output.
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "apps/velmora/json_writer.h"
#include "apps/velmora/request.h"
#include "apps/velmora/statics.h"
#include "apps/velmora/tape_actions.h"
#include "build_marker.h"
#include "common/debug_quote.h"
#include "common/io.h"
#include "common/os_error.h"
#include "common/temporary_files.h"
#include "common/utf8.h"

namespace {

constexpr std::string_view kAbiLine =
    "tovra-velmora-v1 stdin-json actions=static,frame,metadata,verify,verify-statics,install plim-vizar/1 ";

// The error line stays one line whatever a path or a name from the tape holds.
int fail(std::string_view text) {
  std::string line = "velmora: ";
  line += common::single_line(text);
  line += '\n';
  (void)common::write_all(STDERR_FILENO, line.data(), line.size());
  return 1;
}

// A request is a few hundred bytes; a stream far beyond that is a runaway producer, not a request.
constexpr size_t kMaxRequestBytes = size_t{64} << 20;

common::Result<std::string, std::string> read_stdin() {
  std::string in;
  const int e = common::read_to_end(STDIN_FILENO, in, kMaxRequestBytes);
  if (e == EFBIG) {
    return common::err("request exceeds " + std::to_string(kMaxRequestBytes) +
                       " bytes; prevents exhausting memory on a runaway input");
  }
  if (e) return common::err(common::os_error_text(e));
  return in;
}

velmora::ActionResult dispatch(const velmora::Request& request) {
  const std::string& a = request.action;
  if (a == "static") return velmora::run_static(request);
  if (a == "frame") return velmora::run_frame(request);
  if (a == "metadata") return velmora::run_metadata(request);
  if (a == "verify") return velmora::run_verify(request);
  if (a == "verify-statics") return velmora::run_verify_statics(request);
  if (a == "install") return velmora::run_install(request);
  // The offending name is not echoed: it came from the request and could be anything.
  return common::err(std::string("unknown velmora action"));
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe is reported like any other write failure instead of ending the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit fails with EFBIG, reported like a full disk, and the temporary file is
  // removed, instead of the signal ending the run without a word and leaving it.
  std::signal(SIGXFSZ, SIG_IGN);
  common::remove_temporaries_on_termination();
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--abi") == 0) {
      std::string line(kAbiLine);
      line += TOVRA_BUILD_MARKER;
      line += '\n';
      return common::write_all(STDOUT_FILENO, line.data(), line.size()) == 0 ? 0 : 1;
    }
  }

  auto input = read_stdin();
  if (!input.ok()) return fail(input.error());
  if (!common::is_valid_utf8(*input)) return fail("stream did not contain valid UTF-8");

  auto request = velmora::parse_request(*input);
  if (!request.ok()) return fail(request.error());

  auto response = dispatch(*request);
  if (!response.ok()) return fail(response.error());

  std::string out = velmora::to_json(*response);
  out += '\n';
  // A response that cannot be delivered is not a success.
  if (const int e = common::write_all(STDOUT_FILENO, out.data(), out.size())) {
    return fail("failed to write the response: " + common::io_error_text(e));
  }
  return 0;
}
