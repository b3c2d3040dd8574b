// The program's observable results on tapes of the fixture generator, compared line by line with a record
// kept beside this file (frame_identity.txt): the digest of every globe and state file written, each
// response, error line and exit status, including those for tapes cut short. The record was made by an
// earlier build of the program (its top lines say which and how); any difference in bytes, values or
// messages shows here as a differing line.
//
// With TOVRA_RECORD_IDENTITY set to a velmora program, the same runs are made with that program and their
// lines are written to frame_identity.recorded.txt in the build tree instead of being compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "apps/velmora/sha256.h"
#include "tape_test_support.h"

namespace velmora {
namespace {

namespace fs = tape_test::fs;
using tape_test::quote;

struct TapeSpec {
  std::string path;  // below the test root
  std::string options;
};

// Larger than one slab of the access layer in their volumes (two records of 80 x 160 x 44), or odd in some
// other way: rows north to south, NaN cells in surface and volume variables, condensate stored under other
// shapes, no ice or wind, single-record and CDF-1/CDF-5 files, a grid narrower than the smoothing.
const std::vector<TapeSpec> kTapes = {
    {"big/wrfout_d01_2024-01-01_06:00:00",
     "--rows 80 --cols 160 --levels 44 --times 2024-01-01_06:00:00 2024-01-01_07:00:00 --dx 20000 --seed 2"},
    {"big/wrfout_d01_2024-01-01_00:00:00",
     "--rows 80 --cols 160 --levels 44 --times 2024-01-01_00:00:00 2024-01-01_01:00:00 --seed 1"},
    {"ns/wrfout_d01_2024-01-01_06:00:00",
     "--rows 90 --cols 180 --levels 12 --order ns --mass-wind --no-rainc --odd-q --nan-cell 5 7 "
     "--nan-vars PSFC P QCLOUD U --format NETCDF3_64BIT_DATA "
     "--times 2024-01-01_06:00:00 2024-01-01_07:00:00 2024-01-01_08:00:00"},
    {"small/wrfout_d01_2024-01-01_06:00:00",
     "--rows 6 --cols 10 --levels 5 --no-wind --no-qice --poles --lon0 -180 --format NETCDF3_CLASSIC"},
    {"stag/wrfout_d01_2024-01-01_12:00:00", "--rows 40 --cols 64 --levels 20 --seed 4 --order ns"},
};

// Copies of generated tapes cut to a fraction of their length (in parts of 100000), or by a number of bytes.
struct CutSpec {
  std::string from;
  std::string to;
  uint64_t parts;  // of 100000; 0: use minus_bytes
  uint64_t minus_bytes;
};

// Where the cuts land: in the last variable's second record; in the second record of a volume, of U, of
// XLAT and of the accumulated rain; in the only record of a volume and of U.
const std::vector<CutSpec> kCuts = {
    {"big/wrfout_d01_2024-01-01_06:00:00", "cut/last_byte/wrfout_d01_2024-01-01_06:00:00", 0, 1},
    {"big/wrfout_d01_2024-01-01_06:00:00", "cut/second_record/wrfout_d01_2024-01-01_06:00:00", 76000, 0},
    {"big/wrfout_d01_2024-01-01_06:00:00", "cut/winds/wrfout_d01_2024-01-01_06:00:00", 90000, 0},
    {"big/wrfout_d01_2024-01-01_06:00:00", "cut/grid/wrfout_d01_2024-01-01_06:00:00", 50035, 0},
    {"big/wrfout_d01_2024-01-01_00:00:00", "cut/previous/wrfout_d01_2024-01-01_00:00:00", 50910, 0},
    {"stag/wrfout_d01_2024-01-01_12:00:00", "cut/one_record/wrfout_d01_2024-01-01_12:00:00", 60000, 0},
    {"stag/wrfout_d01_2024-01-01_12:00:00", "cut/pressure/wrfout_d01_2024-01-01_12:00:00", 40000, 0},
    {"stag/wrfout_d01_2024-01-01_12:00:00", "cut/one_record_wind/wrfout_d01_2024-01-01_12:00:00", 78000, 0},
};

struct RunSpec {
  std::string dir;  // working directory below the test root; paths in the request are relative to it
  std::string request;
  std::string out;  // output directory whose files are digested after all runs
};

std::string frame(const std::string& tape, const std::string& out, const std::string& init,
                  const std::string& previous = "") {
  return "{\"action\":\"frame\",\"tape\":\"" + tape + "\",\"out\":\"" + out + "\",\"id\":\"run\",\"init\":\"" + init +
         "\"" + (previous.empty() ? "" : ",\"previous\":\"" + previous + "\"") + "}";
}

std::string static_of(const std::string& tape, const std::string& out) {
  return "{\"action\":\"static\",\"tape\":\"" + tape + "\",\"out\":\"" + out + "\",\"id\":\"run\"}";
}

const std::string kBig06 = "wrfout_d01_2024-01-01_06:00:00";
const std::string kBig00 = "wrfout_d01_2024-01-01_00:00:00";
const std::string kStag = "wrfout_d01_2024-01-01_12:00:00";
const std::string kInit = "2024-01-01T00:00:00Z";

const std::vector<RunSpec> kRuns = {
    {"big", static_of(kBig06, "pub"), "pub"},
    {"big", frame(kBig06, "pub", kInit), "pub"},
    {"big", frame(kBig06, "pub2", kInit, kBig00), "pub2"},
    {"big", frame(kBig00, "pub3", kInit), "pub3"},
    {"big", frame(kBig06, "pub3", kInit, "pub3/.acc/f000.f64"), "pub3"},
    {"ns", frame(kBig06, "pub", "2024-01-01T07:30:00+02:00"), "pub"},
    {"ns", static_of(kBig06, "pub"), "pub"},
    {"small", frame(kBig06, "pub", kInit), "pub"},
    {"small", static_of(kBig06, "pub"), "pub"},
    {"stag", frame(kStag, "pub", kInit), "pub"},
    {"cut/last_byte", frame(kBig06, "pub", kInit), "pub"},
    {"cut/last_byte", static_of(kBig06, "pub"), "pub"},
    {"cut/second_record", frame(kBig06, "pub", kInit), "pub"},
    {"cut/second_record", static_of(kBig06, "pub"), "pub"},
    {"cut/winds", frame(kBig06, "pub", kInit), "pub"},
    {"cut/grid", frame(kBig06, "pub", kInit), "pub"},
    {"cut/grid", static_of(kBig06, "pub"), "pub"},
    {"cut/grid", "{\"action\":\"metadata\",\"tape\":\"" + kBig06 + "\"}", "pub"},
    {"cut/previous", frame("../../big/" + kBig06, "pub", kInit, kBig00), "pub"},
    {"cut/one_record", frame(kStag, "pub", kInit), "pub"},
    {"cut/one_record", static_of(kStag, "pub"), "pub"},
    {"cut/pressure", frame(kStag, "pub", kInit), "pub"},
    {"cut/one_record_wind", frame(kStag, "pub", kInit), "pub"},
};

std::string digest(const fs::path& file) {
  auto d = sha256_file(file.string());
  return d.ok() ? *d : "unreadable: " + d.error();
}

// Runs `program` in `dir` with the request on standard input.
tape_test::ProgramRun run(const std::string& program, const fs::path& dir, const std::string& request) {
  tape_test::spit(dir / "request.json", request);
  const std::string command = "cd " + quote(dir.string()) + " && " + quote(program) +
                              " < request.json > stdout.txt 2> stderr.txt";
  tape_test::ProgramRun r;
  r.status = tape_test::shell(command);
  r.out = tape_test::slurp(dir / "stdout.txt");
  r.err = tape_test::slurp(dir / "stderr.txt");
  return r;
}

// One line per tape, run and written file, in a fixed order.
std::vector<std::string> observe(const std::string& program, const fs::path& root) {
  std::vector<std::string> lines;
  tape_test::Batch batch;
  for (const TapeSpec& t : kTapes) {
    fs::create_directories((root / t.path).parent_path());
    batch.tape(root / t.path, t.options);
  }
  batch.run(root);
  for (const TapeSpec& t : kTapes) lines.push_back("tape " + t.path + " " + digest(root / t.path));
  for (const CutSpec& c : kCuts) {
    fs::create_directories((root / c.to).parent_path());
    fs::copy_file(root / c.from, root / c.to, fs::copy_options::overwrite_existing);
    const uint64_t size = fs::file_size(root / c.to);
    fs::resize_file(root / c.to, c.parts ? size / 100000 * c.parts : size - c.minus_bytes);
  }
  size_t n = 0;
  for (const RunSpec& r : kRuns) {
    const auto got = run(program, root / r.dir, r.request);
    std::string out = got.out, err = got.err;
    for (std::string* s : {&out, &err}) {
      for (char& ch : *s) {
        if (ch == '\n') ch = '|';
      }
    }
    lines.push_back("run " + std::to_string(n++) + " " + r.dir + " status " + std::to_string(got.status) +
                    " out " + out + " err " + err);
  }
  std::vector<std::string> digested;
  for (const RunSpec& r : kRuns) {
    const std::string where = r.dir + "/" + r.out;
    if (std::find(digested.begin(), digested.end(), where) != digested.end()) continue;
    digested.push_back(where);
    for (const std::string& f : tape_test::files_below(root / where)) {
      lines.push_back("file " + where + "/" + f + " " + digest(root / where / f));
    }
  }
  return lines;
}

std::vector<std::string> recorded_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

TEST(FrameIdentity, OutputsMatchTheRecord) {
  const fs::path root = fs::path(TOVRA_BINARY_DIR) / "velmora_tape_tests" /
                        ("FrameIdentity-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const char* recorder = std::getenv("TOVRA_RECORD_IDENTITY");
  const std::string program =
      recorder != nullptr ? std::string(recorder) : std::string(TOVRA_VELMORA_PROGRAM);
  const std::vector<std::string> lines = observe(program, root);
  fs::remove_all(root);
  if (recorder != nullptr) {
    const fs::path out = fs::path(TOVRA_BINARY_DIR) / "frame_identity.recorded.txt";
    std::ofstream f(out);
    for (const auto& l : lines) f << l << "\n";
    GTEST_SKIP() << "recorded " << lines.size() << " lines with " << program << " into " << out;
  }
  const std::vector<std::string> expected =
      recorded_lines(fs::path(TOVRA_SOURCE_DIR) / "tests/apps/velmora/frame_identity.txt");
  ASSERT_FALSE(expected.empty());
  // The tapes first: when the generator (numpy, netCDF4) writes other bytes, the record no longer applies
  // and has to be made again with the program it was made with.
  for (size_t i = 0; i < kTapes.size(); ++i) {
    ASSERT_EQ(lines[i], expected[i]) << "the fixture generator wrote another tape";
  }
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = kTapes.size(); i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
}

}  // namespace
}  // namespace velmora
