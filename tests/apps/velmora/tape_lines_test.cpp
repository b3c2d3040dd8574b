// The error lines of tapes as other tools leave them: a netCDF-4 variable created and never written, a
// tape cut short at any length, a frame that reads two tapes, a request without a tape. Tapes written by
// netCDF4-python (tests/fixtures/velmora_tape.py), cut with truncate(1).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "apps/velmora/json_writer.h"
#include "tests/apps/velmora/tape_test_support.h"

namespace velmora {
namespace {

using tape_test::fs::path;
using tape_test::quote;

std::string json_path(const path& p) { return to_json(JsonValue(p.string())); }

std::string frame_request(const path& tape, const std::string& extra = "") {
  return "{\"action\":\"frame\",\"tape\":" + json_path(tape) +
         ",\"out\":\"pub\",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"" + extra + "}";
}

// A variable created and never written stores no record while the tape's Time counts one. The frame says
// so in the variable's name, for the optional RAINC and QICE as for the needed T2, and publishes nothing;
// a classic tape, which stores such a variable's fill values, is read as it always was.
TEST(TapeLines, NeverWrittenVariablesHoldNoRecord) {
  const path dir = tape_test::scratch();
  struct Case {
    std::string variable;
    std::string format;
    std::string line;  // empty: the frame publishes
  };
  const std::vector<Case> cases = {
      {"RAINC", "--format NETCDF4", "RAINC: the variable holds no record (it was never written), while the tape's Time has 1"},
      {"QICE", "--format NETCDF4 --deflate 1", "QICE: the variable holds no record (it was never written), while the tape's Time has 1"},
      {"T2", "--format NETCDF4", "T2: the variable holds no record (it was never written), while the tape's Time has 1"},
      {"U", "--format NETCDF4_CLASSIC", "U: the variable holds no record (it was never written), while the tape's Time has 1"},
      {"RAINC", "--format NETCDF3_64BIT_OFFSET", ""},
  };
  tape_test::Batch batch;
  auto tape_of = [&](size_t i) { return dir / std::to_string(i) / "wrfout_d01_2024-01-01_06:00:00"; };
  for (size_t i = 0; i < cases.size(); ++i) {
    tape_test::fs::create_directories(tape_of(i).parent_path());
    batch.tape(tape_of(i), cases[i].format + " --unwritten " + cases[i].variable);
  }
  batch.run(dir);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.variable + " " + c.format);
    const auto run = tape_test::run_velmora(tape_of(i).parent_path(), frame_request(tape_of(i)));
    if (c.line.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "velmora: " + c.line + "\n");
    EXPECT_FALSE(tape_test::fs::exists(tape_of(i).parent_path() / "pub"));
    // The metadata action reads no variable of the tape's fields.
    const auto metadata = tape_test::run_velmora(
        tape_of(i).parent_path(), "{\"action\":\"metadata\",\"tape\":" + json_path(tape_of(i)) + "}");
    EXPECT_EQ(metadata.status, 0) << metadata.err;
  }
}

// A tape cut at any length says what the read that found the end asked for, and how long the file is:
// never a read of nothing past the end.
TEST(TapeLines, CutTapesSayTheBytesAskedForAndTheFileLength) {
  const path dir = tape_test::scratch();
  const path whole = dir / "whole.nc";
  tape_test::Batch batch;
  batch.tape(whole, "--format NETCDF4 --rows 30 --cols 40 --levels 8");
  batch.tape(dir / "deflated.nc", "--format NETCDF4 --rows 30 --cols 40 --levels 8 --deflate 4 --shuffle");
  batch.run(dir);
  const std::regex end_of_data(
      "unexpected end of data at offset ([0-9]+) \\(need ([0-9]+) bytes, have ([0-9]+); the file is ([0-9]+) "
      "bytes long\\)\n$");
  for (const std::string source : {"whole.nc", "deflated.nc"}) {
    const uint64_t length = tape_test::fs::file_size(dir / source);
    for (const int percent : {1, 5, 10, 20, 35, 50, 65, 80, 95, 99}) {
      SCOPED_TRACE(source + " cut to " + std::to_string(percent) + " %");
      const uint64_t cut = length * static_cast<uint64_t>(percent) / 100;
      const path t = dir / (std::to_string(percent) + "_" + source);
      tape_test::fs::copy_file(dir / source, t, tape_test::fs::copy_options::overwrite_existing);
      ASSERT_EQ(tape_test::shell("truncate -s " + std::to_string(cut) + " " + quote(t.string())), 0);
      const auto run = tape_test::run_velmora(dir, frame_request(t));
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(run.err, m, end_of_data)) << run.err;
      const uint64_t offset = std::stoull(m[1]);
      const uint64_t need = std::stoull(m[2]);
      const uint64_t have = std::stoull(m[3]);
      EXPECT_EQ(std::stoull(m[4]), cut) << run.err;
      EXPECT_GT(need, have) << run.err;
      EXPECT_GT(offset + need, cut) << run.err;
      EXPECT_FALSE(tape_test::fs::exists(dir / "pub"));
    }
  }
}

// A frame that reads a previous tape beside its own names the tape each line about a tape's contents is
// about; with one tape the line keeps its words. A request without a tape says so.
TEST(TapeLines, LinesNameTheTapeWhenAFrameReadsTwo) {
  const path dir = tape_test::scratch();
  const path good = dir / "wrfout_d01_2024-01-01_06:00:00";
  const path earlier = dir / "wrfout_d01_2024-01-01_00:00:00";
  const path closed = dir / "closed.nc";  // longitudes 0 to 360 inclusive
  tape_test::Batch batch;
  batch.tape(good, "--dx 25000");
  batch.tape(earlier, "--format NETCDF4 --times 2024-01-01_00:00:00");
  batch.add("spoil " + quote(earlier.string()) + " truncated");
  batch.run(dir);
  tape_test::make_custom(dir, "[{\"out\":" + json_path(closed) +
                                  ",\"dims\":[[\"lat\",3],[\"lon\",5]],\"vars\":["
                                  "{\"name\":\"XLAT\",\"dims\":[\"lat\"],\"values\":[-60,0,60]},"
                                  "{\"name\":\"XLONG\",\"dims\":[\"lon\"],\"values\":[0,90,180,270,360]}]}]");
  const std::string not_periodic = "the tape grid is not periodic in longitude (5 x 90 degrees)";
  const std::string state = dir.string() + "/none/.acc/f000.f64";
  struct Case {
    std::string what;
    std::string request;
    std::string line;  // after "velmora: "
  };
  const std::vector<Case> cases = {
      {"one tape", frame_request(closed), not_periodic},
      {"a state file as previous: one tape", frame_request(closed, ",\"previous\":" + to_json(JsonValue(state))),
       not_periodic},
      {"the tape's own grid, beside a previous tape", frame_request(closed, ",\"previous\":" + json_path(good)),
       closed.string() + ": " + not_periodic},
      {"the previous tape's grid", frame_request(good, ",\"previous\":" + json_path(closed)),
       closed.string() + ": " + not_periodic},
      // A cut previous tape: its lookup failure names it already, and is not named twice.
      {"a cut previous tape", frame_request(good, ",\"previous\":" + json_path(earlier)),
       earlier.string() + ": NetCDF read error: HDF5 error: unexpected end of data at offset "},
      {"no tape", "{\"action\":\"frame\",\"out\":\"pub\",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}",
       "the request names no tape: its `tape` is missing or empty"},
      {"an empty tape", "{\"action\":\"static\",\"tape\":\"\",\"out\":\"pub\",\"id\":\"r\"}",
       "the request names no tape: its `tape` is missing or empty"},
      {"no tape, metadata", "{\"action\":\"metadata\"}", "the request names no tape: its `tape` is missing or empty"},
      {"an empty previous", frame_request(good, ",\"previous\":\"\""),
       "the request's `previous` is empty: it names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = tape_test::run_velmora(dir, c.request);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string head = "velmora: " + c.line;
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.err.find(c.line, head.size()), std::string::npos) << "named twice: " << run.err;
    EXPECT_FALSE(tape_test::fs::exists(dir / "pub"));
  }
}

}  // namespace
}  // namespace velmora
