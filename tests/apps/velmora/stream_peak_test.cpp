// A frame from a netCDF-4 tape whose chunks each hold many reads' worth (a whole record, a tile of every
// level as WRF writes it, two records) publishes the classic twin's bytes, and a whole-record tape's frame
// holds no decoded volume: its peak stays within a few chunks' size of the classic twin's, where decoding
// each chunk whole and holding it for all its levels would take one chunk per variable read together.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/apps/velmora/tape_test_support.h"

namespace {

namespace fs = tape_test::fs;
using tape_test::quote;

// A whole record's chunk of 18.8 MB: chunks from 16 MiB up are read as streams, smaller ones decoded whole.
constexpr int kRows = 181, kCols = 360, kLevels = 72;

struct FrameRun {
  int status = -1;
  uint64_t peak_bytes = 0;
  std::string frame;
};

// One frame of `tape` (linked under the name that carries its valid time), its peak resident memory
// measured by the kernel for the velmora process alone.
FrameRun run_frame(const fs::path& dir, const fs::path& tape) {
  const fs::path work = dir / ("run_" + tape.filename().string());
  fs::create_directories(work);
  const fs::path named = work / "wrfout_d01_2024-01-01_06:00:00";
  fs::remove(named);
  fs::create_symlink(tape, named);
  tape_test::spit(work / "request.json", "{\"action\":\"frame\",\"tape\":\"" + named.string() + "\",\"out\":\"" +
                                             (work / "pub").string() +
                                             "\",\"id\":\"demo\",\"init\":\"2024-01-01T00:00:00Z\"}");
  FrameRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string in = (work / "request.json").string(), out = (work / "stdout.txt").string();
    if (!std::freopen(in.c_str(), "r", stdin) || !std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
    ::execl(TOVRA_VELMORA_PROGRAM, "velmora", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct rusage usage {};
  int raw = 0;
  if (pid < 0 || ::wait4(pid, &raw, 0, &usage) != pid) return run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  run.peak_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  run.frame = tape_test::slurp(work / "pub" / "f006.js");
  return run;
}

TEST(StreamedFrames, ManyReadsPerChunkTakeTheClassicFramesBytesAndNotItsChunks) {
  const fs::path dir = tape_test::scratch();
  const std::string grid = "--rows " + std::to_string(kRows) + " --cols " + std::to_string(kCols) + " --levels " +
                           std::to_string(kLevels) + " --dx 111000";
  tape_test::Batch batch;
  batch.tape(dir / "classic.nc", grid + " --times 2024-01-01_06:00:00");
  batch.tape(dir / "record.nc", grid + " --times 2024-01-01_06:00:00 --format NETCDF4 --deflate 4 --shuffle --chunking record");
  batch.tape(dir / "two.nc", grid + " --times 2024-01-01_06:00:00 2024-01-01_07:00:00");
  batch.run(dir);
  // WRF's own chunking (a quarter of the plane, every level) and two records per chunk, by nccopy.
  const std::string half_rows = std::to_string((kRows + 1) / 2), half_cols = std::to_string(kCols / 2);
  ASSERT_EQ(tape_test::shell("nccopy -d 2 -s -c Time/1,bottom_top/" + std::to_string(kLevels) + ",south_north/" +
                             half_rows + ",south_north_stag/" + half_rows + ",west_east/" + half_cols +
                             ",west_east_stag/" + std::to_string(kCols / 2 + 1) + " " +
                             quote((dir / "classic.nc").string()) + " " + quote((dir / "wrf.nc").string())),
            0);
  ASSERT_EQ(tape_test::shell("nccopy -d 1 -s -c Time/2,bottom_top/" + std::to_string(kLevels) + ",south_north/" +
                             std::to_string(kRows) + ",south_north_stag/" + std::to_string(kRows + 1) +
                             ",west_east/" + std::to_string(kCols) + ",west_east_stag/" + std::to_string(kCols + 1) +
                             " " + quote((dir / "two.nc").string()) + " " + quote((dir / "two_chunked.nc").string())),
            0);

  const FrameRun classic = run_frame(dir, dir / "classic.nc");
  ASSERT_EQ(classic.status, 0);
  ASSERT_FALSE(classic.frame.empty());
  for (const char* tape : {"record.nc", "wrf.nc", "two_chunked.nc"}) {
    const FrameRun run = run_frame(dir, dir / tape);
    ASSERT_EQ(run.status, 0) << tape;
    EXPECT_EQ(run.frame, classic.frame) << tape << ": not the classic twin's frame";
    if (std::string(tape) == "record.nc") {
      // The pressure, its base state and three condensates are read a level at a time together: holding
      // their decoded chunks would take five chunks beside the classic frame's memory.
      const uint64_t chunk = uint64_t{kRows} * kCols * kLevels * 4;
      EXPECT_LE(run.peak_bytes, classic.peak_bytes + 3 * chunk)
          << "peak " << run.peak_bytes << " against the classic twin's " << classic.peak_bytes;
    }
  }
}

}  // namespace
