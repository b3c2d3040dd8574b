// Fields decoded on a worker pool give the run of one thread byte for byte: the intermediate file, the
// report, every warning in file order, the first error and the exit status, on inputs with damaged
// messages, failing fields, repeated fields and several files; and an input given as a stream (a pipe)
// converts as the same bytes in a file do. The GRIB messages are ecCodes' fixtures,
// joined into multi-message files; a few are damaged here on purpose.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/brastel/run.h"
#include "common/worker_pool.h"
#include "tests/support/files.h"
#include "tests/support/generated_fixtures.h"


namespace brastel {
namespace {

// The ecCodes fixtures of brastel_fixtures.py, made once per build tree.
const std::string& parallel_fixtures() {
  static const std::string dir =
      tovra_test::generated_fixture_dir("brastel_fixtures", "brastel_fixtures.py", {"brastel_fixtures.py"});
  return dir;
}
const std::string kParallelWork = TOVRA_BINARY_DIR "/brastel_parallel_decode_test";

using tovra_test::exists;
using tovra_test::slurp;
using tovra_test::spit;

std::string parallel_fx(const std::string& name) {
  const std::string bytes = slurp(parallel_fixtures() + "/" + name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// Offset of GRIB2 section `number` in one message, or npos.
size_t grib2_section(const std::string& m, int number) {
  size_t o = 16;
  while (o + 5 <= m.size()) {
    const uint32_t len = (uint32_t(uint8_t(m[o])) << 24) | (uint32_t(uint8_t(m[o + 1])) << 16) |
                         (uint32_t(uint8_t(m[o + 2])) << 8) | uint8_t(m[o + 3]);
    if (uint8_t(m[o + 4]) == number) return o;
    if (len == 0) break;
    o += len;
  }
  return std::string::npos;
}

// A GRIB2 message that parses but whose values cannot be unpacked: Section 5 asks for more bits per value
// than Section 7 holds.
std::string unpack_fails(std::string m) {
  const size_t s5 = grib2_section(m, 5);
  EXPECT_NE(s5, std::string::npos);
  m[s5 + 19] = 40;
  return m;
}

// A GRIB2 message without its end marker: the parser refuses the whole file.
std::string no_end_marker(std::string m) {
  m[m.size() - 1] = 'X';
  return m;
}

// Bytes between GRIB1 messages that the scanner takes for a message and skips with a warning.
std::string junk() { return std::string("GRIB\x00\x00\x30\x01", 8) + std::string(40, '\x11'); }

const char* kParallelVtable =
    "GRIB1| Level| From |  To  | metgrid  | metgrid | metgrid                                 |GRIB2|GRIB2|GRIB2|GRIB2|\n"
    "Param| Type |Level1|Level2| Name     | Units   | Description                             |Discp|Catgy|Param|Level|\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n"
    "  11 | 100  |   *  |      | TT       | K       | Temperature                             |  0  |  0  |  0  | 100 |\n"
    "  11 | 105  |   2  |      | TT       | K       | Temperature       at 2 m                |  0  |  0  |  0  | 103 |\n"
    "  52 | 105  |   2  |      | RH       | %       | Relative Humidity at 2 m                |  0  |  1  |  1  | 103 |\n"
    "   2 | 102  |   0  |      | PMSL     | Pa      | Sea-level Pressure                      |  0  |  3  |  1  | 101 |\n"
    "  85 | 112  |   0  |  10  | ST000010 | K       | T 0-10 cm below ground layer (Upper)    |  2  |  0  | 192 | 106 |\n"
    "-----+------+------+------+----------+---------+-----------------------------------------+-----------------------+\n";

// What a run shows: its file, its two streams and its status, as the program would give them.
struct Observed {
  int status = -1;
  std::string out, err, file;
  bool file_written = false;
};

class ParallelDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::mkdir(kParallelWork.c_str(), 0755);
    ASSERT_FALSE(parallel_fixtures().empty());
  }

  void SetUp() override { spit(path("Vtable"), kParallelVtable); }

  std::string path(const std::string& name) const {
    return kParallelWork + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + name;
  }

  // Runs the conversion in this process with its standard streams sent to files.
  Observed run_with(const std::vector<std::string>& inputs, const DecodeSettings& settings) {
    const std::string out = path("out.int"), so = path("stdout"), se = path("stderr");
    std::vector<std::string> args = {"--vtable", path("Vtable"), "--date", "2024-01-01_00:00:00", "--map-source",
                                     "ncep-gfs", "--out", out};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ::unlink(out.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int fo = ::open(so.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fe = ::open(se.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    const auto result = run(args, settings);
    if (!result.ok()) std::fprintf(stderr, "brastel: %s\n", result.error().c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, fo, fe}) ::close(fd);
    Observed o;
    o.status = result.ok() ? 0 : 1;
    o.out = slurp(so);
    o.err = slurp(se);
    o.file_written = exists(out);
    o.file = slurp(out);
    return o;
  }

  // Writes each input's pieces into one file; returns the paths.
  std::vector<std::string> inputs(const std::vector<std::vector<std::string>>& files) {
    std::vector<std::string> paths;
    for (size_t k = 0; k < files.size(); ++k) {
      std::string bytes;
      for (const auto& piece : files[k]) bytes += piece;
      paths.push_back(path(fmt::format("input{}.grb", k)));
      spit(paths.back(), bytes);
    }
    return paths;
  }
};

struct Case {
  const char* name;
  std::vector<std::vector<std::string>> files;
  int status;                   // what the one-thread run gives, so that each case shows what it is for
  const char* in_stderr;        // a text the one-thread run's standard error holds
};

std::vector<Case> cases() {
  const std::string g1_tt500 = parallel_fx("g1_tt500.grb"), g1_tt850 = parallel_fx("g1_tt850_bitmap.grb"), g1_pmsl = parallel_fx("g1_pmsl.grb"),
                    g1_t2m = parallel_fx("g1_t2m.grb"), g1_soil = parallel_fx("g1_soil.grb"), g1_polar = parallel_fx("g1_polar.grb"),
                    g1_tt300 = parallel_fx("g1_tt300_northward.grb");
  const std::string g2_tt500 = parallel_fx("g2_tt500.grb"), g2_f6 = parallel_fx("g2_tt500_f6.grb"),
                    g2_tt700 = parallel_fx("g2_tt700_bitmap_shape0.grb"), g2_rh = parallel_fx("g2_rh2m_northward.grb"),
                    g2_soil = parallel_fx("g2_soilw_0_10.grb"), g2_reduced = parallel_fx("g2_reduced.grb"),
                    g2_shape1 = parallel_fx("g2_shape1.grb"), g2_lambert = parallel_fx("g2_lambert.grb");
  return {
      {"GRIB1 with damaged messages between fields, one field repeated",
       {{junk(), g1_tt500, g1_tt850, junk(), g1_pmsl, g1_tt500, junk(), junk(), g1_t2m, g1_soil, g1_tt300, junk()}},
       0, "Warning: failed to parse GRIB1 message at offset 0"},
      {"GRIB1 whose third field has a grid this tool refuses, warnings after it",
       {{g1_tt500, junk(), g1_pmsl, g1_polar, g1_t2m, junk(), g1_tt850, junk()}},
       1, "is on a polar stereographic grid"},
      {"GRIB2 with repeated fields of one time",
       {{g2_tt500, g2_tt700, g2_tt500, g2_rh, g2_soil, g2_tt700, g2_tt500}}, 0, ""},
      {"GRIB2 field of another time filed over an earlier one, more fields after",
       {{g2_tt700, g2_tt500, g2_rh, g2_f6, g2_soil, g2_reduced}}, 1, "carries the time"},
      {"GRIB2 field that cannot be unpacked before one of another time",
       {{g2_tt700, g2_rh, unpack_fails(g2_soil), g2_tt500, g2_f6}}, 1, "unpacking ST000010 failed"},
      {"GRIB2 failing fields, then a damaged message that fails the file",
       {{g2_tt700, g2_tt500, g2_reduced, g2_shape1, no_end_marker(g2_rh), g2_soil}}, 1, "lacks 7777"},
      {"GRIB2 earth shape and grid refusals in one file", {{g2_tt500, g2_tt700, g2_lambert, g2_shape1}}, 1,
       "is on a Lambert conformal grid"},
      {"Two inputs: GRIB1 with warnings, then GRIB2 over its levels",
       {{g1_tt500, junk(), g1_tt850, g1_t2m, junk()}, {g2_tt500, g2_tt700, g2_rh, g2_soil}}, 0,
       "Warning: failed to parse GRIB1 message"},
      {"Two inputs: the first fails, the second's warnings never come",
       {{g2_tt500, unpack_fails(g2_tt700), g2_rh}, {junk(), g1_tt500, junk()}}, 1, "unpacking TT failed"},
      {"Two inputs: GRIB1 ending in junk, then GRIB2 failing on a time",
       {{g1_pmsl, g1_tt500, junk()}, {g2_tt500, g2_f6}}, 1, "carries the time"},
  };
}

TEST_F(ParallelDecode, EveryPoolGivesTheOneThreadRun) {
  common::WorkerPool one(1), two(2), four(4);
  uint64_t handed_over = 0;
  struct Variant {
    const char* name;
    DecodeSettings settings;
  };
  // Every field to the pool (inline_points 0), with windows from one message's bytes to the default;
  // and the program's own threshold, under which these small fields stay on the reading thread.
  const Variant variants[] = {
      {"four workers, whole window", {&four, 0, uint64_t{32} << 20, &handed_over}},
      {"four workers, window of one message", {&four, 0, 0, &handed_over}},
      {"two workers, window of a few messages", {&two, 0, 600, &handed_over}},
      {"four workers, the program's threshold", {&four, DecodeSettings{}.inline_points, uint64_t{32} << 20, nullptr}},
  };
  for (const Case& c : cases()) {
    const std::vector<std::string> files = inputs(c.files);
    const Observed single = run_with(files, DecodeSettings{&one, 0, uint64_t{32} << 20, &handed_over});
    EXPECT_EQ(handed_over, 0u) << c.name;
    EXPECT_EQ(single.status, c.status) << c.name << "\n" << single.err;
    EXPECT_NE(single.err.find(c.in_stderr), std::string::npos) << c.name << "\n" << single.err;
    EXPECT_EQ(single.file_written, c.status == 0) << c.name;
    if (c.status == 0) {
      EXPECT_NE(single.out.find("\"records_written\""), std::string::npos) << c.name;
    }
    for (const Variant& v : variants) {
      handed_over = 0;
      const Observed threaded = run_with(files, v.settings);
      const std::string what = std::string(c.name) + " / " + v.name;
      EXPECT_EQ(threaded.status, single.status) << what;
      EXPECT_EQ(threaded.err, single.err) << what;
      EXPECT_EQ(threaded.out, single.out) << what;
      EXPECT_EQ(threaded.file_written, single.file_written) << what;
      EXPECT_TRUE(threaded.file == single.file) << what;
      if (v.settings.handed_over) {
        EXPECT_GT(handed_over, 0u) << what;  // the comparison is of decoding on the pool
      }
    }
  }
}

TEST_F(ParallelDecode, ARunOfOneFieldDecodesItOnTheReadingThread) {
  common::WorkerPool four(4);
  uint64_t handed_over = 0;
  const DecodeSettings every_field{&four, 0, uint64_t{32} << 20, &handed_over};
  // One selected field, with and without fields the Vtable does not select around it.
  for (const std::vector<std::string>& file :
       {std::vector<std::string>{parallel_fx("g2_tt500.grb")},
        std::vector<std::string>{parallel_fx("g2_hybrid.grb"), parallel_fx("g2_tt500.grb"), parallel_fx("g2_hybrid.grb")},
        std::vector<std::string>{parallel_fx("g1_hybrid.grb"), parallel_fx("g1_tt500.grb")}}) {
    const Observed o = run_with(inputs({file}), every_field);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(handed_over, 0u);
  }
  // A second field starts the pool, and both go to it.
  const Observed o = run_with(inputs({{parallel_fx("g2_tt500.grb"), parallel_fx("g2_tt700_bitmap_shape0.grb")}}), every_field);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(handed_over, 2u);
}

// A stream's envelope is read before the converter opens the input; the stream cannot be read from its start
// a second time, so nothing of it may be lost in between (its first message least of all).
TEST_F(ParallelDecode, AStreamConvertsAsTheSameBytesInAFile) {
  common::WorkerPool one(1), four(4);
  const std::vector<std::vector<std::string>> cases = {
      {parallel_fx("g1_tt500.grb"), junk(), parallel_fx("g1_pmsl.grb"), parallel_fx("g1_t2m.grb")},
      {parallel_fx("g2_tt500.grb"), parallel_fx("g2_tt700_bitmap_shape0.grb"), parallel_fx("g2_rh2m_northward.grb")},
  };
  for (const auto& pieces : cases) {
    std::string bytes;
    for (const auto& p : pieces) bytes += p;
    const std::vector<std::string> file = inputs({pieces});
    for (common::WorkerPool* pool : {&one, &four}) {
      const DecodeSettings settings{pool, 0, uint64_t{32} << 20, nullptr};
      const Observed from_file = run_with(file, settings);
      ASSERT_EQ(from_file.status, 0) << from_file.err;
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(fds[1]);
      });
      const Observed from_pipe = run_with({fmt::format("/dev/fd/{}", fds[0])}, settings);
      writer.join();
      ::close(fds[0]);
      EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
      EXPECT_EQ(from_pipe.err, from_file.err);
      EXPECT_TRUE(from_pipe.file == from_file.file);
      const std::string all_read = fmt::format("\"grib_messages_read\": {},", pieces.size() - (pieces[1] == junk()));
      EXPECT_NE(from_pipe.out.find(all_read), std::string::npos) << from_pipe.out;
    }
  }
}

}  // namespace
}  // namespace brastel
