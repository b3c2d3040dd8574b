// The files velmora reads besides its tapes (a statics payload, its provenance record, a previous
// accumulation state and its record) must be regular files, as tapes must: a FIFO or a device in their
// place is refused before it is read, so the run ends at once with a line that says which file it is. A
// previous tape is opened as the request's tape is: its failure names its path, and it is read with the
// caller's tape options. A run that does not end by itself is killed and fails its case.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/velmora/request.h"
#include "apps/velmora/tape_actions.h"
#include "hdf5/file/file.h"
#include "netcdf/open.h"
#include "tests/apps/velmora/tape_test_support.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;
using tape_test::slurp;
using tape_test::spit;

std::string json_string_of(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The refusal of a file of `kind` that is not a regular file, in the words a tape's refusal uses.
std::string not_regular(const std::string& file, const std::string& kind, const std::string& path = "") {
  const std::string article = file.front() == 'a' ? "an " : "a ";
  return "the " + file + (path.empty() ? "" : " " + path) + " is " + kind + ", not a regular file; " + article + file +
         " is read as a file, never as a stream";
}

const std::string kInstallRefused = "the source path is neither a regular file nor a symlink to a regular file";
const std::string kTapeFifo =
    "NetCDF read error: I/O error: the tape is a FIFO, not a regular file; a tape is read at any offset, never as "
    "a stream";

class InputKind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tapes_ = fs::path(TOVRA_BINARY_DIR) / "velmora_tape_tests" / "InputKind-tapes";
    fs::remove_all(tapes_);
    fs::create_directories(tapes_);
    tape_test::Batch batch;
    batch.tape(tapes_ / "a_2024-01-01_03:00:00");
    batch.tape(tapes_ / "b_2024-01-01_06:00:00", "--seed 1");
    batch.tape(tapes_ / "prev.nc", "--format NETCDF4 --deflate 1 --seed 2 --times 2024-01-01_00:00:00");
    batch.run(tapes_);
  }
  static fs::path tape(const std::string& name) { return tapes_ / name; }
  static fs::path tapes_;
};
fs::path InputKind::tapes_;

std::string frame_after(const fs::path& tape, const fs::path& out, const fs::path& previous) {
  return "{\"action\":\"frame\",\"tape\":" + json_string_of(tape.string()) + ",\"out\":" +
         json_string_of(out.string()) + ",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\",\"previous\":" +
         json_string_of(previous.string()) + "}";
}

TEST_F(InputKind, FilesThatAreNotRegularAreRefusedBeforeTheyAreRead) {
  const fs::path dir = tape_test::scratch();
  const auto fifo = [&dir](const std::string& name) {
    const fs::path p = dir / name;
    fs::create_directories(p.parent_path());
    EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    return p;
  };
  const std::string record = "{\"schema\":\"tovra.tesko-global-statics/v1\"}";

  // A payload that is a FIFO, beside a provenance record that passes, so that the payload is read next.
  const fs::path payload = fifo("payload.npz");
  spit(dir / "payload.json", record);
  fs::create_symlink(payload, dir / "link.npz");
  spit(dir / "link.json", record);
  // A payload beside a provenance record that is a FIFO.
  spit(dir / "plain.npz", "payload bytes");
  fifo("plain.json");

  // A state published by a first frame, then one of its two files put back as a FIFO.
  const fs::path published = dir / "published";
  const tape_test::ProgramRun first = tape_test::run_velmora(
      dir, "{\"action\":\"frame\",\"tape\":" + json_string_of(tape("a_2024-01-01_03:00:00").string()) +
               ",\"out\":" + json_string_of(published.string()) + ",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}");
  ASSERT_EQ(first.status, 0) << first.err;
  fs::create_directories(dir / "state-fifo");
  fs::copy_file(published / ".acc" / "f003.json", dir / "state-fifo" / "f003.json");
  const fs::path state_fifo = fifo("state-fifo/f003.f64");
  fs::create_directories(dir / "record-fifo");
  fs::copy_file(published / ".acc" / "f003.f64", dir / "record-fifo" / "f003.f64");
  fifo("record-fifo/f003.json");

  const fs::path prev_fifo = fifo("prev_tape_fifo");
  const fs::path prev_missing = dir / "no such tape";
  const fs::path b = tape("b_2024-01-01_06:00:00");

  struct Case {
    const char* what;
    std::string request;
    std::string text;  // the error line's text
  };
  const std::vector<Case> cases = {
      {"verify of a FIFO", "{\"action\":\"verify\",\"path\":" + json_string_of(payload.string()) + "}",
       not_regular("statics payload", "a FIFO")},
      {"verify of a link to a FIFO", "{\"action\":\"verify\",\"path\":" + json_string_of((dir / "link.npz").string()) + "}",
       not_regular("statics payload", "a FIFO")},
      {"verify of a device", "{\"action\":\"verify\",\"path\":\"/dev/null\"}",
       not_regular("statics payload", "a character device")},
      {"install of a FIFO",
       "{\"action\":\"install\",\"path\":" + json_string_of(payload.string()) + ",\"dest\":" +
           json_string_of((dir / "installed" / "statics.npz").string()) + "}",
       kInstallRefused},
      {"verify-statics of a FIFO", "{\"action\":\"verify-statics\",\"path\":" + json_string_of(payload.string()) + "}",
       not_regular("statics payload", "a FIFO")},
      {"verify-statics of a link to a FIFO",
       "{\"action\":\"verify-statics\",\"path\":" + json_string_of((dir / "link.npz").string()) + "}",
       not_regular("statics payload", "a FIFO")},
      {"verify-statics with a FIFO record",
       "{\"action\":\"verify-statics\",\"path\":" + json_string_of((dir / "plain.npz").string()) + "}",
       not_regular("provenance record", "a FIFO")},
      // A state and its record are named: a frame's `previous` may be any of many.
      {"frame after a FIFO state", frame_after(b, dir / "out", state_fifo),
       not_regular("accumulation state", "a FIFO", state_fifo.string())},
      {"frame after a state with a FIFO record", frame_after(b, dir / "out", dir / "record-fifo" / "f003.f64"),
       not_regular("accumulation record", "a FIFO", (dir / "record-fifo" / "f003.json").string())},
      // A previous tape's failure names it, as the request's tape's does.
      {"frame after a FIFO tape", frame_after(b, dir / "out", prev_fifo), prev_fifo.string() + ": " + kTapeFifo},
      {"frame after a missing tape", frame_after(b, dir / "out", prev_missing),
       prev_missing.string() + ": NetCDF read error: I/O error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spit(dir / "request.json", c.request);
    tovra_test::ChildSetup setup;
    setup.stdin_path = (dir / "request.json").string();
    setup.stdout_path = (dir / "stdout.txt").string();
    setup.stderr_path = (dir / "stderr.txt").string();
    const tovra_test::ChildEnd end =
        tovra_test::wait_child(tovra_test::start_child({TOVRA_VELMORA_PROGRAM}, setup), std::chrono::seconds(20));
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_status, 1);
    EXPECT_EQ(slurp(dir / "stdout.txt"), "");
    EXPECT_EQ(slurp(dir / "stderr.txt"), "velmora: " + c.text + "\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "installed" / "statics.npz"));
    EXPECT_FALSE(fs::exists(dir / "installed" / "statics.npz.tmp"));
  }
}

// The previous tape is read with the tape options the frame was given: a deflate filter of the caller's
// own sees the previous tape's chunks (the current tape is classic and inflates nothing).
TEST_F(InputKind, PreviousTapeIsReadWithTheCallersTapeOptions) {
  const fs::path dir = tape_test::scratch();
  auto inflations = std::make_shared<std::atomic<int>>(0);
  const auto built_in = std::make_shared<const hdf5::FilterRegistry>(hdf5::FilterRegistry::built_in());
  hdf5::FilterRegistry registry = hdf5::FilterRegistry::built_in();
  registry.add(1, [built_in, inflations](std::span<const uint32_t> client_data, std::span<const uint8_t> input,
                                         size_t element_size, uint64_t chunk_bytes) {
    ++*inflations;
    return built_in->apply(1, client_data, input, element_size, chunk_bytes);
  });
  netcdf::TapeOptions options;
  options.hdf5->filters = std::move(registry);

  velmora::Request request;
  request.action = "frame";
  request.tape = tape("b_2024-01-01_06:00:00").string();
  request.out = (dir / "out").string();
  request.id = "r";
  request.init = "2024-01-01T00:00:00Z";
  request.previous = tape("prev.nc").string();
  const auto with_options = velmora::run_frame(request, options);
  ASSERT_TRUE(with_options.ok()) << with_options.error();
  EXPECT_GT(inflations->load(), 0);

  // The default options give the same frame.
  const std::string frame = slurp(dir / "out" / "f006.js");
  request.out = (dir / "default").string();
  const auto with_defaults = velmora::run_frame(request);
  ASSERT_TRUE(with_defaults.ok()) << with_defaults.error();
  EXPECT_EQ(slurp(dir / "default" / "f006.js"), frame);
}

}  // namespace
