// The same WRF-like tape written as classic NetCDF and as netCDF-4 (deflated and shuffled, chunked one
// record per chunk as WRF writes; netCDF's own default chunking; the netCDF-4 classic model) gives
// byte-identical responses and published files for `static`, `frame` and `metadata`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/apps/velmora/tape_test_support.h"

namespace {

namespace fs = tape_test::fs;
using tape_test::quote;

struct TapeCase {
  std::string what;
  std::string name;     // the tape's file name (its valid time, when it holds one)
  std::string options;  // velmora_tape.py options shared by every format
};

const std::vector<TapeCase> kCases = {
    {"default tape", "wrfout_d01_2024-01-01_06:00:00", "--dx 27000"},
    {"north-to-south rows, mass-point winds, shifted longitudes", "wrfout_d01_2024-01-01_12:00:00",
     "--order ns --lon0 -180 --mass-wind --seed 2 --rows 7 --cols 9 --levels 4"},
    {"no winds, no convective rain, a missing cell", "wrfout_d01_2024-01-02_00:00:00",
     "--no-wind --no-rainc --nan-cell 2 3 --nan-vars PSFC RAINNC"},
    {"valid time only in Times", "plain.nc", "--times 2024-02-29_18:00:00 --poles"},
    // Its character bytes are taken alike in both formats: each one that is not UTF-8 as U+FFFD.
    {"a global TITLE that is not UTF-8", "wrfout_d01_2024-01-03_00:00:00", "--latin1-title --seed 1"},
};

struct Format {
  std::string dir;
  std::string options;
  bool every_case;  // otherwise only the first case is written this way
};

const std::vector<Format> kFormats = {
    {"classic", "--format NETCDF3_64BIT_OFFSET", true},
    {"nc4_wrf", "--format NETCDF4 --deflate 4 --shuffle", true},
    {"nc4_default", "--format NETCDF4", false},
    {"nc4_classic_model", "--format NETCDF4_CLASSIC --deflate 1", false},
    // Rewritten by h5py: an unlimited Time whose scale has length 0 while the variables hold the record.
    {"h5py", "--format NETCDF4 --h5py", true},
};

// Everything a run leaves behind: the three responses, the error texts and every published file.
struct Published {
  std::vector<std::string> responses;
  std::vector<std::pair<std::string, std::string>> files;
};

Published run_actions(const fs::path& dir, const std::string& tape) {
  const std::string t = "\"" + tape + "\"";
  const std::vector<std::string> requests = {
      "{\"action\":\"metadata\",\"tape\":" + t + "}",
      "{\"action\":\"static\",\"tape\":" + t + ",\"out\":\"pub\",\"id\":\"demo\"}",
      "{\"action\":\"frame\",\"tape\":" + t + ",\"out\":\"pub\",\"id\":\"demo\",\"init\":\"2024-01-01T00:00:00Z\"}",
      // The previous accumulation read from the tape itself: a zero step, and the rain read once more.
      "{\"action\":\"frame\",\"tape\":" + t + ",\"out\":\"pub2\",\"id\":\"demo\",\"init\":\"2024-01-01T00:00:00Z\"," +
          "\"previous\":" + t + "}",
  };
  Published p;
  for (const std::string& r : requests) {
    const auto run = tape_test::run_velmora(dir, r);
    p.responses.push_back(std::to_string(run.status) + " " + run.out + " " + run.err);
  }
  for (const std::string out : {"pub", "pub2"}) {
    for (const std::string& f : tape_test::files_below(dir / out)) {
      p.files.emplace_back(std::string(out) + "/" + f, tape_test::slurp(dir / out / f));
    }
  }
  return p;
}

TEST(Nc4Tapes, EveryFormatPublishesTheSameBytes) {
  const fs::path root = tape_test::scratch();
  tape_test::Batch batch;
  for (size_t c = 0; c < kCases.size(); ++c) {
    for (const Format& f : kFormats) {
      if (c > 0 && !f.every_case) continue;
      const fs::path dir = root / std::to_string(c) / f.dir;
      fs::create_directories(dir);
      batch.tape(dir / kCases[c].name, kCases[c].options + " " + f.options);
    }
  }
  batch.run(root);

  for (size_t c = 0; c < kCases.size(); ++c) {
    SCOPED_TRACE(kCases[c].what);
    const Published classic = run_actions(root / std::to_string(c) / "classic", kCases[c].name);
    for (const std::string& r : classic.responses) EXPECT_EQ(r.rfind("0 {", 0), 0u) << r;
    // pub: static.js, the frame and its two accumulation files; pub2: the second frame and its two.
    ASSERT_EQ(classic.files.size(), 7u);
    for (size_t i = 1; i < kFormats.size(); ++i) {
      if (c > 0 && !kFormats[i].every_case) continue;
      SCOPED_TRACE(kFormats[i].dir);
      const Published other = run_actions(root / std::to_string(c) / kFormats[i].dir, kCases[c].name);
      EXPECT_EQ(other.responses, classic.responses);
      ASSERT_EQ(other.files.size(), classic.files.size());
      for (size_t k = 0; k < classic.files.size(); ++k) {
        EXPECT_EQ(other.files[k].first, classic.files[k].first);
        EXPECT_TRUE(other.files[k].second == classic.files[k].second) << classic.files[k].first << " differs";
      }
    }
  }
}

}  // namespace
