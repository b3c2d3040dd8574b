// The static, frame and metadata actions end to end: tapes written by netCDF4-python, globe files checked
// byte for byte against the body recomputed by the fixture script and zlib.compress(body, 9).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "apps/velmora/json_writer.h"
#include "apps/velmora/tape_actions.h"
#include "apps/velmora/zlib_loader.h"
#include "tape_test_support.h"

namespace velmora {
namespace {

using tape_test::fs::path;
using tape_test::quote;

struct FrameTapeCase {
  const char* what;
  std::string options;
  bool wind;
  uint64_t cols;
  std::optional<double> dx_m;
};

const std::vector<FrameTapeCase> kFrameCases = {
    {"south to north, staggered wind", "--dx 25000", true, 8, 25000.0},
    {"north to south, mass wind, NaN surface pressure, no ice, snow or RAINC",
     "--order ns --mass-wind --no-qice --no-qsnow --no-rainc --nan-cell 2 3", true, 8, std::nullopt},
    {"no wind, poles included, CDF-1", "--no-wind --poles --lon0 -180 --format NETCDF3_CLASSIC", false, 8,
     std::nullopt},
    {"larger grid, more levels, CDF-5", "--rows 30 --cols 40 --levels 8 --format NETCDF3_64BIT_DATA --dx 12000.5",
     true, 40, 12000.5},
    {"ice and snow under other shapes of the same count, three records",
     "--odd-q --times 2024-01-01_06:00:00 2024-01-01_07:00:00 2024-01-01_08:00:00", true, 8, std::nullopt},
    {"pressure above 25000 Pa again at the top of every third column",
     "--rows 12 --cols 20 --levels 8 --pressure-returns", true, 20, std::nullopt},
    {"the same, netCDF-4 in one chunk per level",
     "--rows 12 --cols 20 --levels 8 --pressure-returns --format NETCDF4 --deflate 1 --shuffle --chunking level",
     true, 20, std::nullopt},
};

const std::vector<std::string> kStaticOptions = {"--order ns", "--nan-all HGT",
                                                 "--nan-cell 0 0 --nan-vars HGT LANDMASK"};

// Tapes with two faults each, and the one a frame reports: the first it comes to, whichever check finds
// it (the column walk's variables are checked once, before the frame reads anything, yet each failure is
// reported where the frame comes to it).
struct TwoFaults {
  const char* what;
  std::string options;
  std::string message;  // "{tape}" stands for the tape's path
};

const std::vector<TwoFaults> kTwoFaults = {
    {"T2 absent, P/PB of one level", "--levels 1 --no-wind --drop T2", "{tape} has no T2, which the velmora needs"},
    {"P/PB of one level, U10 absent", "--levels 1 --no-wind --drop U10",
     "P/PB must have matching volume shapes with at least two levels"},
    {"P/PB of one level, QCLOUD absent", "--levels 1 --no-wind --drop QCLOUD",
     "P/PB must have matching volume shapes with at least two levels"},
    {"P absent, QICE on fewer levels", "--drop P --bad-qice", "{tape} has no P, which the velmora needs"},
    {"PB absent, QCLOUD absent", "--drop PB QCLOUD", "{tape} has no PB, which the velmora needs"},
    {"U10 absent, QICE on fewer levels", "--bad-qice --drop U10", "{tape} has no U10, which the velmora needs"},
    {"V10 absent, QCLOUD absent", "--drop V10 QCLOUD", "{tape} has no V10, which the velmora needs"},
    {"QCLOUD absent, U staggered both ways", "--drop QCLOUD --bad-u", "{tape} has no QCLOUD, which the velmora needs"},
    {"QICE on fewer levels, U staggered both ways", "--bad-qice --bad-u", "QICE volume does not match pressure"},
    {"the same, netCDF-4", "--bad-qice --bad-u --format NETCDF4 --deflate 1 --chunking level",
     "QICE volume does not match pressure"},
    {"U10 absent, QICE on fewer levels, netCDF-4", "--bad-qice --drop U10 --format NETCDF4 --deflate 1",
     "{tape} has no U10, which the velmora needs"},
    {"P/PB of one level, V absent, netCDF-4", "--levels 1 --drop V --format NETCDF4 --deflate 1 --chunking level",
     "P/PB must have matching volume shapes with at least two levels"},
};

std::string two_faults_tape(const TwoFaults& c) {
  return "two_faults/" + std::to_string(&c - kTwoFaults.data()) + "_2024-01-01_06:00:00";
}

// The tapes of this program, by name. Each test writes the ones it needs (in one Python run) into a
// directory of its own process, so ctest can run the tests in parallel.
std::map<std::string, std::string> all_tapes() {
  std::map<std::string, std::string> t;
  for (size_t i = 0; i < kFrameCases.size(); ++i) {
    t["case" + std::to_string(i) + "/wrfout_d01_2024-01-01_06:00:00"] = kFrameCases[i].options;
  }
  for (size_t i = 0; i < kStaticOptions.size(); ++i) {
    t["static" + std::to_string(i) + "_2024-01-01_06:00:00"] = kStaticOptions[i];
  }
  t["wrfout_d01_2024-01-01_00:00:00"] = "--seed 1 --order ns";
  t["wrfout_d01_2024-01-01_06:00:00"] = "--seed 3 --order ns --nan-cell 1 1 --nan-vars RAINNC";
  t["nowind_2024-01-01_06:00:00"] = "--no-wind";
  t["plain.nc"] = "--times 2024-02-29_18:00:00 2024-03-01_00:00:00";
  t["untimed.nc"] = "--no-times";
  t["later_time.nc"] = "--times xxxxxxxxxxxxxxxxxxx 2024-01-01_09:00:00";
  // Two tapes of one grid and one lead whose frame file (about 23 kB) is smaller than its state (57.6 kB).
  t["big/a_2024-01-01_06:00:00"] = "--rows 60 --cols 120";
  t["big/b_2024-01-01_06:00:00"] = "--rows 60 --cols 120 --seed 1";
  t["one_level_2024-01-01_06:00:00"] = "--levels 1 --no-wind";
  t["other_2024-01-01_00:00:00"] = "--cols 12";
  t["bad_u_2024-01-01_06:00:00"] = "--bad-u";
  t["bad_qice_2024-01-01_06:00:00"] = "--bad-qice";
  t["dx_2024-01-01_06:00:00"] = "--dx 25000";
  for (const TwoFaults& c : kTwoFaults) t[two_faults_tape(c)] = c.options;
  return t;
}

class Tapes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new path(path(TOVRA_BINARY_DIR) / "velmora_tape_tests" /
                     ("TapeActionTapes-" + std::to_string(::getpid())));
    tape_test::fs::remove_all(*root_);
    tape_test::fs::create_directories(*root_);
  }
  static void TearDownTestSuite() {
    tape_test::fs::remove_all(*root_);
    delete root_;
    made_.clear();
  }
  void SetUp() override { unsetenv(kZlibEnvironment); }
  // The checks gathered by a test run together at its end.
  void TearDown() override { checks_.run(*root_); }

  static void need(const std::vector<std::string>& names) {
    static const std::map<std::string, std::string> known = all_tapes();
    tape_test::Batch batch;
    for (const auto& name : names) {
      if (made_.count(name)) continue;
      ASSERT_TRUE(known.count(name)) << name;
      tape_test::fs::create_directories((*root_ / name).parent_path());
      batch.tape(*root_ / name, known.at(name));
      made_.insert(name);
    }
    batch.run(*root_);
  }
  static path frame_case(size_t i) { return *root_ / ("case" + std::to_string(i)); }
  static path tape(const std::string& name) { return *root_ / name; }

  // The frame checker of the fixture script: decodes the file and compares it with the recomputed fields.
  void expect_published(const path& js, const path& tape_path, const std::string& previous = "") {
    checks_.add("check-frame " + quote(js.string()) + " " + quote(tape_path.string()) + " " + previous);
  }

  static path* root_;
  static std::set<std::string> made_;
  tape_test::Batch checks_;
};

path* Tapes::root_ = nullptr;
std::set<std::string> Tapes::made_;

Request request_for(const std::string& action, const path& tape, const path& out, const std::string& init = "") {
  Request r;
  r.action = action;
  r.tape = tape.string();
  r.out = out.string();
  r.id = "run1";
  r.init = init;
  return r;
}

std::string response_text(const common::Result<JsonObject, std::string>& r) {
  return r.ok() ? to_json(*r) : "error: " + r.error();
}

std::string fields_json(bool wind) {
  return wind ? "[\"u10\",\"v10\",\"t2\",\"mslp\",\"precip\",\"cloud\",\"u250\",\"v250\"]"
              : "[\"u10\",\"v10\",\"t2\",\"mslp\",\"precip\",\"cloud\"]";
}

TEST_F(Tapes, FramePublishesTheRecomputedBody) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kFrameCases.size(); ++i) names.push_back("case" + std::to_string(i) + "/wrfout_d01_2024-01-01_06:00:00");
  need(names);
  for (size_t i = 0; i < kFrameCases.size(); ++i) {
    const FrameTapeCase& c = kFrameCases[i];
    SCOPED_TRACE(c.what);
    const path case_dir = frame_case(i);
    const path tape = case_dir / "wrfout_d01_2024-01-01_06:00:00";
    const auto r = run_frame(request_for("frame", tape, case_dir / "out", "2024-01-01T00:00:00Z"));
    ASSERT_TRUE(r.ok()) << r.error();
    const path js = case_dir / "out" / "f006.js";
    const double dx_km = c.dx_m ? *c.dx_m / 1000.0 : 40031.55589280873 / static_cast<double>(c.cols);
    EXPECT_EQ(to_json(*r), "{\"acc\":" + to_json(JsonValue((case_dir / "out" / ".acc" / "f006.f64").string())) +
                               ",\"bytes\":" + std::to_string(tape_test::fs::file_size(js)) +
                               ",\"fields\":" + fields_json(c.wind) + ",\"key\":\"f006\",\"lead\":6,\"model_dx_km\":" +
                               format_json_f64(dx_km) + ",\"valid\":\"2024-01-01T06:00:00Z\"}");
    expect_published(js, tape);
    EXPECT_EQ(tape_test::files_below(case_dir / "out"),
              (std::vector<std::string>{".acc/f006.f64", ".acc/f006.json", "f006.js"}));
  }
}

TEST_F(Tapes, FrameCarriesTheAccumulationForward) {
  need({"wrfout_d01_2024-01-01_00:00:00", "wrfout_d01_2024-01-01_06:00:00"});
  const path dir = tape_test::scratch();
  const path first = tape("wrfout_d01_2024-01-01_00:00:00");
  const path second = tape("wrfout_d01_2024-01-01_06:00:00");
  const path out = dir / "out";

  const auto f000 = run_frame(request_for("frame", first, out, "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(f000.ok()) << f000.error();
  expect_published(out / "f000.js", first);  // no previous: rate 0 everywhere

  Request from_state = request_for("frame", second, out, "2024-01-01T00:00:00Z");
  from_state.previous = (out / ".acc" / "f000.f64").string();
  const auto f006 = run_frame(from_state);
  ASSERT_TRUE(f006.ok()) << f006.error();
  expect_published(out / "f006.js", second, "--prev-acc " + quote(*from_state.previous) + " --dt 6");

  Request from_tape = request_for("frame", second, dir / "out2", "2024-01-01T00:00:00Z");
  from_tape.previous = first.string();
  const auto again = run_frame(from_tape);
  ASSERT_TRUE(again.ok()) << again.error();
  expect_published(dir / "out2" / "f006.js", second, "--prev-tape " + quote(first.string()) + " --dt 6");
  EXPECT_EQ(tape_test::slurp(out / "f006.js"), tape_test::slurp(dir / "out2" / "f006.js"));

  // A previous state with the same valid time has no step: the rate stays 0.
  Request same_time = request_for("frame", first, dir / "out3", "2024-01-01T00:00:00Z");
  same_time.previous = (out / ".acc" / "f000.f64").string();
  ASSERT_TRUE(run_frame(same_time).ok());
  expect_published(dir / "out3" / "f000.js", first);
  EXPECT_EQ(tape_test::slurp(out / "f000.js"), tape_test::slurp(dir / "out3" / "f000.js"));
}

TEST_F(Tapes, FrameNegativeLeadNamesTheFrame) {
  need({"nowind_2024-01-01_06:00:00"});
  const path dir = tape_test::scratch();
  const auto r = run_frame(request_for("frame", tape("nowind_2024-01-01_06:00:00"), dir / "out",
                                       "2024-01-01T12:00:00+00:00"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_json(*r->find("key")), "\"f-06\"");
  EXPECT_EQ(to_json(*r->find("lead")), "-6");
  const std::string text = tape_test::slurp(dir / "out" / "f-06.js");
  EXPECT_EQ(text.rfind("(window.PG_FRAME=window.PG_FRAME||{})[\"run1/f-06\"]={meta:{\"format\":\"plim-vizar/1\","
                       "\"id\":\"run1\",\"lead\":-6,\"valid\":\"2024-01-01T06:00:00Z\",",
                       0),
            0u);
  EXPECT_TRUE(tape_test::fs::exists(dir / "out" / ".acc" / "f-06.json"));
}

TEST_F(Tapes, StaticPublishesTerrainAndLand) {
  need({"static0_2024-01-01_06:00:00", "static1_2024-01-01_06:00:00", "static2_2024-01-01_06:00:00"});
  const path dir = tape_test::scratch();
  int n = 0;
  for (const auto& o : kStaticOptions) {
    SCOPED_TRACE(o);
    const path tape = *root_ / ("static" + std::to_string(n++) + "_2024-01-01_06:00:00");
    const auto r = run_static(request_for("static", tape, dir / "out" / std::to_string(n)));
    ASSERT_TRUE(r.ok()) << r.error();
    const path js = dir / "out" / std::to_string(n) / "static.js";
    EXPECT_EQ(to_json(*r), "{\"bytes\":" + std::to_string(tape_test::fs::file_size(js)) + "}");
    expect_published(js, tape);
  }
  EXPECT_NE(tape_test::slurp(dir / "out" / "2" / "static.js").find(",\"hgtMax\":null}"), std::string::npos);
}

TEST_F(Tapes, MetadataReportsTheValidTime) {
  need({"plain.nc", "untimed.nc"});
  const path dir = tape_test::scratch();
  const auto r = run_metadata(request_for("metadata", tape("plain.nc"), dir / "out"));
  EXPECT_EQ(response_text(r), "{\"valid\":\"2024-02-29T18:00:00Z\"}");
  const auto bad = run_metadata(request_for("metadata", tape("untimed.nc"), dir / "out"));
  EXPECT_EQ(response_text(bad), "error: " + tape("untimed.nc").string() + ": no valid time in its name or its Times");
  EXPECT_FALSE(tape_test::fs::exists(dir / "out"));
}

TEST_F(Tapes, FailuresAndTheFilesThatRemain) {
  need({"nowind_2024-01-01_06:00:00", "one_level_2024-01-01_06:00:00", "other_2024-01-01_00:00:00",
        "bad_u_2024-01-01_06:00:00", "bad_qice_2024-01-01_06:00:00", "later_time.nc"});
  const path dir = tape_test::scratch();
  const path tape = Tapes::tape("nowind_2024-01-01_06:00:00");
  const path one_level = Tapes::tape("one_level_2024-01-01_06:00:00");
  const path other_grid = Tapes::tape("other_2024-01-01_00:00:00");
  const path out = dir / "out";
  struct Case {
    const char* what;
    Request request;
    const char* zlib;
    std::string message;
  };
  Request bad_init = request_for("frame", tape, out, "2024-01-01T00:00:00");
  Request empty_init = request_for("frame", tape, out, "");
  Request zlib_frame = request_for("frame", tape, out, "2024-01-01T00:00:00Z");
  Request zlib_static = request_for("static", tape, out);
  Request levels = request_for("frame", one_level, out, "2024-01-01T00:00:00Z");
  Request grid = request_for("frame", tape, out, "2024-01-01T00:00:00Z");
  grid.previous = other_grid.string();
  Request missing = request_for("static", dir / "nope.nc", out);
  Request bad_u = request_for("frame", Tapes::tape("bad_u_2024-01-01_06:00:00"), out, "2024-01-01T00:00:00Z");
  Request bad_qice = request_for("frame", Tapes::tape("bad_qice_2024-01-01_06:00:00"), out, "2024-01-01T00:00:00Z");
  Request later_time = request_for("frame", Tapes::tape("later_time.nc"), out, "2024-01-01T00:00:00Z");
  // A zlib whose stream fails as soon as it is fed: the leading fields reach it during the column walk.
  const std::string failing_stream =
      tape_test::build_fake_zlib(dir, "failingstream",
                                 "unsigned long compressBound(unsigned long n) { return n + 64; }\n"
                                 "int compress2(unsigned char* d, unsigned long* dl, const unsigned char* s,\n"
                                 "              unsigned long sl, int level) { return -5; }\n"
                                 "int deflateInit_(void* s, int l, const char* v, int n) { return 0; }\n"
                                 "int deflate(void* s, int flush) { return -2; }\n"
                                 "int deflateEnd(void* s) { return 0; }\n")
          .string();
  const std::vector<Case> cases = {
      {"init without offset", bad_init, nullptr, "init: premature end of input"},
      {"empty init", empty_init, nullptr, "init: premature end of input"},
      {"zlib absent (frame)", zlib_frame, "/nonexistent/libz.so",
       "zlib is absent; prevents changing compressed globe bytes with another compressor"},
      {"zlib absent (static)", zlib_static, "/nonexistent/libz.so",
       "zlib is absent; prevents changing compressed globe bytes with another compressor"},
      {"single level", levels, nullptr, "P/PB must have matching volume shapes with at least two levels"},
      {"previous on another grid", grid, nullptr,
       "previous tape grid differs; prevents incorrect precipitation differences"},
      {"U staggered both ways", bad_u, nullptr, "U: wind shape does not match pressure"},
      {"QICE on fewer levels", bad_qice, nullptr, "QICE volume does not match pressure"},
      // The second record's time would label the first record's fields.
      {"valid time only in a later record", later_time, nullptr,
       Tapes::tape("later_time.nc").string() + ": no valid time in its name or its Times"},
      // The column walk's failures come before those of the zlib that compressed beside it.
      {"QICE on fewer levels, zlib absent", bad_qice, "/nonexistent/libz.so", "QICE volume does not match pressure"},
      {"U staggered both ways, zlib absent", bad_u, "/nonexistent/libz.so", "U: wind shape does not match pressure"},
      {"U staggered both ways, stream failing", bad_u, failing_stream.c_str(), "U: wind shape does not match pressure"},
      {"stream failing", zlib_frame, failing_stream.c_str(), "zlib compression failed (-2); no globe file published"},
      {"missing tape", missing, nullptr,
       (dir / "nope.nc").string() + ": NetCDF read error: I/O error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.zlib) setenv(kZlibEnvironment, c.zlib, 1);
    const auto r = c.request.action == "frame" ? run_frame(c.request) : run_static(c.request);
    unsetenv(kZlibEnvironment);
    EXPECT_EQ(response_text(r), "error: " + c.message);
    EXPECT_FALSE(tape_test::fs::exists(out));
  }

  // The frame file and its state are published together: a failing state write publishes neither.
  tape_test::fs::create_directories(out);
  tape_test::spit(out / ".acc", "not a directory");
  const auto r = run_frame(request_for("frame", tape, out, "2024-01-01T00:00:00Z"));
  EXPECT_EQ(response_text(r),
            "error: cannot make the accumulation directory " + (out / ".acc").string() + ": a regular file stands there");
  EXPECT_EQ(tape_test::files_below(out), (std::vector<std::string>{".acc"}));
}

TEST_F(Tapes, TwoFaultsReportTheFirstTheFrameComesTo) {
  std::vector<std::string> names;
  for (const TwoFaults& c : kTwoFaults) names.push_back(two_faults_tape(c));
  need(names);
  const path out = tape_test::scratch() / "out";
  for (const TwoFaults& c : kTwoFaults) {
    SCOPED_TRACE(c.what);
    const path tape = Tapes::tape(two_faults_tape(c));
    std::string message = c.message;
    if (const size_t at = message.find("{tape}"); at != std::string::npos) message.replace(at, 6, tape.string());
    const auto r = run_frame(request_for("frame", tape, out, "2024-01-01T00:00:00Z"));
    EXPECT_EQ(response_text(r), "error: " + message);
    EXPECT_FALSE(tape_test::fs::exists(out));
  }
  // A bad init is reported before any check of the tape's volumes.
  const auto r = run_frame(request_for("frame", Tapes::tape(two_faults_tape(kTwoFaults[1])), out, "2024-01-01"));
  EXPECT_EQ(response_text(r), "error: init: premature end of input");
}

// A zlib without the stream functions compresses the frame's body whole with compress2, as it always did:
// the same frame file as the stream gives.
TEST_F(Tapes, FrameThroughCompress2AloneIsTheSameFile) {
  need({"case0/wrfout_d01_2024-01-01_06:00:00", "nowind_2024-01-01_06:00:00"});
  const path dir = tape_test::scratch();
  const path forwarding = tape_test::build_fake_zlib(
      dir, "compress2only",
      "#include <dlfcn.h>\n"
      "static void* z(void) { static void* h; if (!h) h = dlopen(\"libz.so.1\", RTLD_LAZY); return h; }\n"
      "unsigned long compressBound(unsigned long n) {\n"
      "  return ((unsigned long (*)(unsigned long))dlsym(z(), \"compressBound\"))(n); }\n"
      "int compress2(unsigned char* d, unsigned long* dl, const unsigned char* s, unsigned long sl, int level) {\n"
      "  return ((int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long, int))\n"
      "          dlsym(z(), \"compress2\"))(d, dl, s, sl, level); }\n");
  int n = 0;
  for (const path& tape : {frame_case(0) / "wrfout_d01_2024-01-01_06:00:00", Tapes::tape("nowind_2024-01-01_06:00:00")}) {
    SCOPED_TRACE(tape.string());
    const path out = dir / std::to_string(n++);
    const auto streamed = run_frame(request_for("frame", tape, out / "streamed", "2024-01-01T00:00:00Z"));
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    setenv(kZlibEnvironment, forwarding.c_str(), 1);
    const auto whole = run_frame(request_for("frame", tape, out / "whole", "2024-01-01T00:00:00Z"));
    unsetenv(kZlibEnvironment);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(to_json(*whole).substr(to_json(*whole).find(",\"bytes\"")),
              to_json(*streamed).substr(to_json(*streamed).find(",\"bytes\"")));
    EXPECT_EQ(tape_test::slurp(out / "whole" / "f006.js"), tape_test::slurp(out / "streamed" / "f006.js"));
    expect_published(out / "whole" / "f006.js", tape);
  }
}

TEST_F(Tapes, ProgramRunsTheTapeActions) {
  need({"dx_2024-01-01_06:00:00"});
  const path dir = tape_test::scratch();
  const path tape = Tapes::tape("dx_2024-01-01_06:00:00");
  const std::string t = to_json(JsonValue(tape.string()));

  auto run = tape_test::run_velmora(dir, "{\"action\":\"metadata\",\"tape\":" + t + "}");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"valid\":\"2024-01-01T06:00:00Z\"}\n");
  EXPECT_EQ(run.err, "");

  // An empty out publishes relative to the working directory.
  run = tape_test::run_velmora(dir, "{\"action\":\"static\",\"tape\":" + t + ",\"id\":\"demo\"}", "-u TOVRA_VIZAR_ZLIB");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"bytes\":" + std::to_string(tape_test::fs::file_size(dir / "static.js")) + "}\n");
  expect_published(dir / "static.js", tape);

  run = tape_test::run_velmora(
      dir, "[\"frame\"," + t + ",\"pub\",\"demo\",\"2024-01-01T05:00:00+00:00\",null,\"\",null,null,null]");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"acc\":\"pub/.acc/f001.f64\",\"bytes\":" +
                         std::to_string(tape_test::fs::file_size(dir / "pub" / "f001.js")) +
                         ",\"fields\":" + fields_json(true) +
                         ",\"key\":\"f001\",\"lead\":1,\"model_dx_km\":25.0,\"valid\":\"2024-01-01T06:00:00Z\"}\n");
  expect_published(dir / "pub" / "f001.js", tape);

  run = tape_test::run_velmora(dir, "{\"action\":\"frame\",\"tape\":" + t + ",\"out\":\"pub2\",\"init\":\"x\"}");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "velmora: init: premature end of input\n");
  EXPECT_FALSE(tape_test::fs::exists(dir / "pub2"));

  // An empty library name loads the program itself, which carries no zlib of its own.
  const std::vector<std::pair<std::string, std::string>> libraries = {
      {"TOVRA_VIZAR_ZLIB=", "velmora: dlsym failed\n"},
      {"TOVRA_VIZAR_ZLIB=/nonexistent/libz.so.1",
       "velmora: zlib is absent; prevents changing compressed globe bytes with another compressor\n"}};
  for (const auto& [env, message] : libraries) {
    run = tape_test::run_velmora(dir, "{\"action\":\"static\",\"tape\":" + t + ",\"out\":\"pub3\"}", env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, message);
    EXPECT_FALSE(tape_test::fs::exists(dir / "pub3"));
  }
}

// Every regular file below dir with its bytes.
std::map<std::string, std::string> frame_contents_below(const path& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& f : tape_test::files_below(dir)) out[f] = tape_test::slurp(dir / f);
  return out;
}

// A frame publishes its globe file and its state together or not at all: whatever fails after the globe
// file is written, the frame and state published before stay as they were, and no temporary file remains.
TEST_F(Tapes, FailedFramePublishesNothing) {
  need({"big/a_2024-01-01_06:00:00", "big/b_2024-01-01_06:00:00"});
  const path dir = tape_test::scratch();
  const auto frame_request = [](const path& t, const path& out) {
    return "{\"action\":\"frame\",\"tape\":" + to_json(JsonValue(t.string())) +
           ",\"out\":" + to_json(JsonValue(out.string())) + ",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}";
  };
  struct Case {
    const char* what;
    std::function<void(const path& out)> spoil;  // done to the output directory after the first frame
    int file_size;                               // the run's file size limit in bytes, 0 for none
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the state directory is a file",
       [](const path& out) {
         tape_test::fs::remove_all(out / ".acc");
         tape_test::spit(out / ".acc", "not a directory");
       },
       0, "cannot make the accumulation directory {out}/.acc: a regular file stands there"},
      {"the state file's place is a directory",
       [](const path& out) {
         tape_test::fs::remove(out / ".acc" / "f006.f64");
         tape_test::fs::create_directories(out / ".acc" / "f006.f64");
       },
       0, "{out}/.acc/f006.f64 is a directory, not a regular file; a published file replaces only a regular file"},
      {"the state record's place is a directory",
       [](const path& out) {
         tape_test::fs::remove(out / ".acc" / "f006.json");
         tape_test::fs::create_directories(out / ".acc" / "f006.json");
       },
       0, "{out}/.acc/f006.json is a directory, not a regular file; a published file replaces only a regular file"},
      // Room for the globe file but not for its state, as on a disk that fills up.
      {"no room for the state", [](const path&) {}, 40960,
       "cannot write the temporary file {out}/.acc/f006.f64.tmp: File too large (os error 27)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const path out = dir / std::to_string(i);
    const auto first = tape_test::run_velmora(dir, frame_request(tape("big/a_2024-01-01_06:00:00"), out));
    ASSERT_EQ(first.status, 0) << first.err;
    c.spoil(out);
    const auto before = frame_contents_below(out);
    ASSERT_TRUE(before.count("f006.js"));

    tape_test::spit(dir / "request.json", frame_request(tape("big/b_2024-01-01_06:00:00"), out));
    // A write beyond the limit fails with EFBIG once SIGXFSZ is ignored (which exec keeps).
    std::string limit;
    if (c.file_size) limit = "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.file_size) + " ";
    const int status = tape_test::shell("cd " + quote(dir.string()) + " && (" + limit +
                                        quote(TOVRA_VELMORA_PROGRAM) +
                                        " < request.json > stdout.txt 2> stderr.txt)");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(tape_test::slurp(dir / "stdout.txt"), "");
    std::string message = c.message;
    message.replace(message.find("{out}"), 5, out.string());
    EXPECT_EQ(tape_test::slurp(dir / "stderr.txt"), "velmora: " + message + "\n");
    // The earlier frame and state, byte for byte, and nothing else (no temporary file).
    EXPECT_TRUE(frame_contents_below(out) == before) << ::testing::PrintToString(tape_test::files_below(out));
  }
}

// A tape whose metadata cannot be built, or whose records cannot be counted, says why: XLAT is there, and
// the fault's own text reaches the error line behind the tape's path. An attribute of HGT of a type the
// netCDF view does not carry fails the static action, which reads HGT's attributes, and not the metadata
// action, which does not.
TEST_F(Tapes, LookupFailuresNameTheirCause) {
  const path dir = tape_test::scratch();
  struct Case {
    std::string kind;
    std::string spoil;   // velmora_tape.py spoil options after the kind
    std::string format;  // velmora_tape.py tape options
    std::string text;    // what follows "{path}: " on the error line
    bool only_hgt = false;  // the fault is HGT's alone: the metadata action reads
  };
  const std::string read_error = "NetCDF read error: invalid data: attribute 'odd' of HGT is ";
  const std::string not_carried = ", which the netCDF view does not carry\n";
  const std::vector<Case> cases = {
      {"compound", "", "--format NETCDF4", read_error + "a compound attribute" + not_carried, true},
      {"enum", "", "--format NETCDF4", read_error + "an enum attribute" + not_carried, true},
      {"f16", "", "--format NETCDF4", read_error + "a 2-byte floating-point attribute" + not_carried, true},
      {"int24", "", "--format NETCDF4", read_error + "a 3-byte integer attribute" + not_carried, true},
      {"committed", "", "--format NETCDF4", read_error + "an attribute of a committed (named) type" + not_carried,
       true},
      {"cycle", "", "--format NETCDF4",
       "NetCDF read error: invalid data: group 'back' links back to a group that encloses it (a hard-link cycle)"},
      {"truncated", "", "--format NETCDF4", "NetCDF read error: HDF5 error: unexpected end of data at offset "},
      {"streaming", "", "--format NETCDF3_64BIT_OFFSET",
       "unlimited dimension Time has no record count: the header holds the streaming value 0xFFFFFFFF"},
      // A name holding a tab stays on the error line, escaped.
      {"compound", "--name " + quote("od\td"), "--format NETCDF4",
       "NetCDF read error: invalid data: attribute 'od\\td' of HGT is a compound attribute" + not_carried, true},
  };
  tape_test::Batch batch;
  for (size_t i = 0; i < cases.size(); ++i) {
    const path t = dir / (std::to_string(i) + "_" + cases[i].kind + "_2024-01-01_06:00:00");
    batch.tape(t, cases[i].format);
    batch.add("spoil " + quote(t.string()) + " " + cases[i].kind + " " + cases[i].spoil);
  }
  batch.run(dir);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind + " " + c.spoil);
    const path t = dir / (std::to_string(i) + "_" + c.kind + "_2024-01-01_06:00:00");
    // The static action looks up XLAT; the metadata action of a tape whose name holds no time looks up
    // Times to find its first record.
    const path untimed = dir / (std::to_string(i) + "_" + c.kind + ".nc");
    tape_test::fs::copy_file(t, untimed);
    for (const auto& [tape_path, action] : {std::pair{t, "static"}, std::pair{untimed, "metadata"}}) {
      SCOPED_TRACE(action);
      const std::string request = "{\"action\":\"" + std::string(action) + "\",\"tape\":" +
                                  to_json(JsonValue(tape_path.string())) + ",\"out\":\"pub\",\"id\":\"r\"}";
      const auto run = tape_test::run_velmora(dir, request);
      if (c.only_hgt && std::string(action) == "metadata") {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("{\"valid\":", 0), 0u) << run.out;
        continue;
      }
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      const std::string head = "velmora: " + tape_path.string() + ": " + c.text;
      EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      EXPECT_EQ(run.err.find("has no XLAT"), std::string::npos) << run.err;
      EXPECT_FALSE(tape_test::fs::exists(dir / "pub"));
    }
  }
}

// An attribute of a type the netCDF view does not carry, or a Latin-1 object comment, on a variable no
// action reads changes nothing: the actions answer and publish as for the clean tape. On a variable an
// action reads, or on the root group whose DX the frame reads, it fails that action alone, before
// anything is published.
TEST_F(Tapes, AttributesTheViewDoesNotCarryFailOnlyTheActionsThatReadThem) {
  const path dir = tape_test::scratch();
  struct Case {
    std::string kind;
    std::string var;
    std::string static_error;  // what follows "velmora: {tape}: " (empty: the clean tape's answer)
    std::string frame_error;
  };
  const std::string tail = ", which the netCDF view does not carry\n";
  const std::string head = "NetCDF read error: invalid data: attribute 'odd' of ";
  const std::vector<Case> cases = {
      {"compound", "EXTRA0000", "", ""},
      {"enum", "EXTRA0000", "", ""},
      {"f16", "EXTRA0000", "", ""},
      {"comment", "T2", "", ""},
      {"comment", "/", "", ""},
      {"compound", "T2", "", head + "T2 is a compound attribute" + tail},
      {"enum", "QICE", "", head + "QICE is an enum attribute" + tail},
      {"f16", "/", "", head + "the root group is a 2-byte floating-point attribute" + tail},
  };
  const std::string options = "--format NETCDF4 --dx 25000 --extra-vars 1";
  tape_test::Batch batch;
  const path clean = dir / "clean" / "wrfout_d01_2024-01-01_06:00:00";
  tape_test::fs::create_directories(clean.parent_path());
  batch.tape(clean, options);
  auto tape_of = [&](size_t i) { return dir / std::to_string(i) / "wrfout_d01_2024-01-01_06:00:00"; };
  for (size_t i = 0; i < cases.size(); ++i) {
    tape_test::fs::create_directories(tape_of(i).parent_path());
    batch.tape(tape_of(i), options);
    batch.add("spoil " + quote(tape_of(i).string()) + " " + cases[i].kind + " --var " + quote(cases[i].var));
  }
  batch.run(dir);
  auto run = [&](const path& tape, const std::string& action) {
    const path at = tape.parent_path();
    const std::string request = "{\"action\":\"" + action + "\",\"tape\":" + to_json(JsonValue(tape.string())) +
                                ",\"out\":\"pub_" + action + "\",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}";
    const auto r = tape_test::run_velmora(at, request);
    std::string files;
    for (const std::string& f : tape_test::files_below(at / ("pub_" + action))) {
      files += f + "=" + tape_test::slurp(at / ("pub_" + action) / f) + "\n";
    }
    return std::to_string(r.status) + " " + r.out + " " + r.err + " " + files;
  };
  const std::string clean_static = run(clean, "static");
  const std::string clean_frame = run(clean, "frame");
  ASSERT_EQ(clean_static.rfind("0 {", 0), 0u) << clean_static;
  ASSERT_EQ(clean_frame.rfind("0 {", 0), 0u) << clean_frame;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind + " on " + c.var);
    const std::string t = tape_of(i).string();
    EXPECT_EQ(run(tape_of(i), "static"),
              c.static_error.empty() ? clean_static : "1  velmora: " + t + ": " + c.static_error + " ");
    EXPECT_EQ(run(tape_of(i), "frame"),
              c.frame_error.empty() ? clean_frame : "1  velmora: " + t + ": " + c.frame_error + " ");
  }
}

// A variable whose object header cannot be read, or whose dense attributes are damaged, is no absent
// variable: the frame fails with the reader's own error behind the tape's path, for the optional RAINC
// and QICE as for the needed HGT and T2, and publishes nothing. The headers are patched by the fixture
// script: a flipped byte under the checksum, or valid checksums over content this reader refuses.
TEST_F(Tapes, UnreadableVariablesFailTheFrameWithTheirOwnError) {
  const path dir = tape_test::scratch();
  struct Case {
    std::string kind;  // velmora_tape.py spoil kind
    std::string var;
    std::string text;  // what follows "{path}: NetCDF read error: HDF5 error: " on the error line
  };
  const std::string checksum = "checksum mismatch: expected 0x";
  const std::vector<Case> cases = {
      {"checksum", "RAINC", "RAINC: " + checksum},
      {"checksum", "QICE", "QICE: " + checksum},
      {"checksum", "HGT", "HGT: " + checksum},
      {"datatype-class", "HGT", "HGT: unsupported datatype class 12"},
      {"datatype-class", "T2", "T2: unsupported datatype class 12"},
      {"shared-table", "HGT", "HGT: invalid data: SOHM table lookup not yet supported"},
      {"layout-version", "T2", "T2: unsupported layout version 9"},
      {"fill-version", "HGT", "HGT: unsupported fill value version 9"},
      {"dataspace-version", "T2", "T2: unsupported dataspace version 9"},
      // The layout reader retries a version 4 layout with sizes one byte wider (a writer's quirk) and
      // reports the retry's reading, so the type named is not the 6 stored.
      {"chunk-index", "HGT", "HGT: unsupported chunk indexing type "},
      {"chunk-index", "T2", "T2: unsupported chunk indexing type "},
      // Dense attributes: the name index's leaf fails its checksum (the creation-order index would read).
      {"dense-name-index", "T2", "T2: attribute name index: " + checksum},
      {"dense-name-index", "/", "attribute name index: " + checksum},
      // The root's dense link index.
      {"link-index", "/", checksum},
  };
  tape_test::Batch batch;
  auto tape_of = [&](size_t i) {
    std::string var = cases[i].var == "/" ? "root" : cases[i].var;
    return dir / (std::to_string(i) + "_" + cases[i].kind + "_" + var + "_2024-01-01_06:00:00");
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    batch.tape(tape_of(i), "--format NETCDF4 --dx 25000");
    batch.add("spoil " + quote(tape_of(i).string()) + " " + cases[i].kind + " --var " + quote(cases[i].var));
  }
  batch.run(dir);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind + " " + c.var);
    const path t = tape_of(i);
    const std::string request = "{\"action\":\"frame\",\"tape\":" + to_json(JsonValue(t.string())) +
                                ",\"out\":\"pub\",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}";
    const auto run = tape_test::run_velmora(dir, request);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string head = "velmora: " + t.string() + ": NetCDF read error: HDF5 error: " + c.text;
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.err.find("has no"), std::string::npos) << run.err;
    EXPECT_FALSE(tape_test::fs::exists(dir / "pub"));
  }
}

// The tape and the previous tape go through the path check of every request path: the bytes after a NUL
// must not be dropped by the open while the valid time is still read from them.
TEST_F(Tapes, NulInTapeOrPreviousIsRefused) {
  need({"plain.nc", "wrfout_d01_2024-01-01_00:00:00", "wrfout_d01_2024-01-01_06:00:00"});
  const path dir = tape_test::scratch();
  const std::string nul = "\\u0000_2030-01-01_00:00:00\"";
  const std::string plain = "\"" + tape("plain.nc").string();
  const std::string first = "\"" + tape("wrfout_d01_2024-01-01_00:00:00").string();
  const std::string second = "\"" + tape("wrfout_d01_2024-01-01_06:00:00").string() + "\"";
  const std::vector<std::pair<const char*, std::string>> requests = {
      {"metadata", "{\"action\":\"metadata\",\"tape\":" + plain + nul + "}"},
      {"static", "{\"action\":\"static\",\"tape\":" + plain + nul + ",\"out\":\"pub\",\"id\":\"r\"}"},
      {"frame", "{\"action\":\"frame\",\"tape\":" + plain + nul +
                    ",\"out\":\"pub\",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}"},
      {"frame from a previous tape", "{\"action\":\"frame\",\"tape\":" + second + ",\"previous\":" + first + nul +
                                         ",\"out\":\"pub\",\"id\":\"r\",\"init\":\"2024-01-01T00:00:00Z\"}"},
  };
  for (const auto& [what, request] : requests) {
    SCOPED_TRACE(what);
    const auto run = tape_test::run_velmora(dir, request);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "velmora: file name contained an unexpected NUL byte\n");
    EXPECT_FALSE(tape_test::fs::exists(dir / "pub"));
  }
}

}  // namespace
}  // namespace velmora
