// The message-at-a-time GRIB1 reader against the whole-file scan: on damaged files the same warnings, the
// same messages and values and the same failure; markers found across the blocks the scan reads; a pipe
// read whole; and a file cut while it is read is an I/O error, not a shorter file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "apps/brastel/grib1_input.h"
#include "grib/grib1/parser.h"
#include "grib/grib1/unpack.h"
#include "tests/grib/grib_test_util.h"
#include "tests/support/files.h"

namespace {

const std::string kGrib1Work = TOVRA_BINARY_DIR "/brastel_grib1_input_test";

using tovra_test::spit;

std::vector<uint8_t> fixture(const std::string& name) {
  static const std::string dir = grib_test::generated_fixtures("grib1_fixtures.py");
  return grib_test::read_file(dir + "/" + name + ".grib");
}

// What a scan yields: the warning lines, each message's offset and unpacked values (or the unpacking
// failure), and the failure that ended the scan.
struct Scan {
  std::vector<std::string> warnings;
  std::vector<uint64_t> offsets;
  std::vector<std::vector<double>> values;
  std::vector<std::string> unpack_errors;
  std::string error;  // debug form; empty when the scan passed
  uint64_t skipped = 0;  // what the reader counted as skipped (the streamed scan only)
};

void add_values(Scan& s, common::Result<void, grib::GribError> done, const std::vector<double>& v) {
  s.values.push_back(done.ok() ? v : std::vector<double>{});
  s.unpack_errors.push_back(done.ok() ? "" : done.error().debug());
}

Scan streamed(const std::string& path) {
  Scan s;
  auto in = brastel::Grib1Input::open(path);
  if (!in.ok()) {
    s.error = in.error().debug();
    return s;
  }
  grib::Grib1MessageView m;
  std::vector<double> buffer;  // reused across messages, as the converter does
  const grib::Grib1WarningSink warn = [&](std::string_view line) { s.warnings.emplace_back(line); };
  for (;;) {
    auto more = (*in)->next(m, warn);
    s.skipped = (*in)->skipped();
    if (!more.ok()) {
      s.error = more.error().debug();
      return s;
    }
    if (!*more) return s;
    s.offsets.push_back(m.offset);
    add_values(s, grib::unpack_grib1(m, buffer), buffer);
  }
}

// The whole-file scan, written out plainly: every offset tried in turn for a marker, a message parsed from
// the whole input there, four octets skipped after a failure.
Scan reference_scan(const std::vector<uint8_t>& bytes) {
  Scan s;
  const std::span<const uint8_t> data(bytes);
  const uint64_t size = data.size();
  uint64_t p = 0;
  while (size >= 8 && p + 4 <= size) {
    if (std::memcmp(data.data() + p, "GRIB", 4) != 0) {
      ++p;
      continue;
    }
    auto parsed = grib::parse_grib1_message(data.subspan(p), p);
    if (!parsed.ok()) {
      s.warnings.push_back("Warning: failed to parse GRIB1 message at offset " + std::to_string(p) + ": " +
                           parsed.error().message());
      if (p + 12 > size) break;
      p += 4;
      continue;
    }
    s.offsets.push_back(p);
    std::vector<double> v;
    add_values(s, grib::unpack_grib1(*parsed, v), v);
    if (p + parsed->length + 8 > size) break;
    p += parsed->length;
  }
  if (s.offsets.empty()) s.error = "Parse(\"No valid GRIB1 messages found in input\")";
  return s;
}

// The whole-file parse of the decoder, each message unpacked from its own copy.
Scan whole(const std::vector<uint8_t>& bytes) {
  Scan s;
  auto parsed = grib::parse_grib1_messages(bytes, &s.warnings);
  if (!parsed.ok()) {
    s.error = parsed.error().debug();
    return s;
  }
  for (const grib::Grib1Message& m : *parsed) {
    s.offsets.push_back(m.offset);
    auto v = m.unpack();
    if (v.ok()) {
      add_values(s, common::Result<void, grib::GribError>(), *v);
    } else {
      add_values(s, common::err(v.error()), {});
    }
  }
  return s;
}

void expect_same(const Scan& a, const Scan& b, const std::string& what) {
  EXPECT_EQ(a.warnings, b.warnings) << what;
  EXPECT_EQ(a.error, b.error) << what;
  ASSERT_EQ(a.offsets, b.offsets) << what;
  EXPECT_EQ(a.unpack_errors, b.unpack_errors) << what;
  ASSERT_EQ(a.values.size(), b.values.size()) << what;
  for (size_t k = 0; k < a.values.size(); ++k) {
    ASSERT_EQ(a.values[k].size(), b.values[k].size()) << what << " message " << k;
    for (size_t i = 0; i < a.values[k].size(); ++i) {
      const double x = a.values[k][i], y = b.values[k][i];
      ASSERT_TRUE(std::isnan(x) ? std::isnan(y) : x == y) << what << " message " << k << " point " << i;
    }
  }
}

TEST(Grib1Input, DamagedFilesGiveTheWholeFileScansWarningsMessagesAndFailure) {
  ::mkdir(kGrib1Work.c_str(), 0755);
  std::mt19937 rng(1917);
  const std::string path = kGrib1Work + "/damaged.grib1";
  size_t warned = 0, failed = 0;
  for (const char* name : {"ll_bitmap", "gg_global", "ll_columns", "ll_constant", "lambert_secant"}) {
    const auto one = fixture(name);
    ASSERT_FALSE(one.empty()) << name;
    // Three copies, the second behind a few bytes of padding, so that damage in a later message meets
    // the earlier ones read already and the scan steps over bytes between messages.
    std::vector<uint8_t> original = one;
    original.insert(original.end(), {'x', 'G', 'R', 'I'});
    for (int k = 0; k < 2; ++k) original.insert(original.end(), one.begin(), one.end());
    for (int round = 0; round < 40; ++round) {
      std::vector<uint8_t> b = original;
      const int edits = round == 0 ? 0 : 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        // Mostly in the headers, where one octet decides a message's fate.
        const size_t message = (rng() % 3) * one.size();
        const size_t at = std::min(b.size() - 1, message + (rng() % 2 ? rng() % 80 : rng() % one.size()));
        b[at] = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(b[at] ^ (1u << (rng() % 8)));
      }
      if (round % 10 == 9) b.resize(rng() % b.size());  // cut short
      if (round % 10 == 8) b.push_back('\n');          // a trailing byte
      spit(path, b);
      const std::string what = std::string(name) + " round " + std::to_string(round);
      const Scan reference = reference_scan(b);
      const Scan read = streamed(path);
      expect_same(read, reference, what);
      // One message skipped per warning, the count the report gives.
      EXPECT_EQ(read.skipped, reference.warnings.size()) << what;
      expect_same(whole(b), reference, what + " (whole file)");
      warned += !reference.warnings.empty();
      failed += !reference.error.empty() || std::count(reference.unpack_errors.begin(), reference.unpack_errors.end(), "") < 3;
    }
  }
  // The damage reaches both the scan and the unpacking.
  EXPECT_GT(warned, 20u);
  EXPECT_GT(failed, 20u);
}

// Bytes between messages are searched a block at a time; a marker may straddle two blocks, or end a
// file too short for its indicator.
TEST(Grib1Input, MarkersAreFoundWhereverTheGapBetweenMessagesEnds) {
  ::mkdir(kGrib1Work.c_str(), 0755);
  const auto one = fixture("ll_south_east");
  ASSERT_FALSE(one.empty());
  const std::string path = kGrib1Work + "/gap.grib1";
  for (const size_t gap : {size_t{1}, size_t{3}, size_t{65533}, size_t{65534}, size_t{65535}, size_t{65536},
                           size_t{65537}, size_t{131070}, size_t{200000}}) {
    std::vector<uint8_t> b = one;
    b.insert(b.end(), gap, 'G');
    b.insert(b.end(), one.begin(), one.end());
    b.insert(b.end(), {'G', 'R', 'I', 'B', 0, 0});  // a marker the file ends behind
    spit(path, b);
    const Scan s = streamed(path);
    EXPECT_EQ(s.offsets.size(), 2u) << gap;
    expect_same(s, reference_scan(b), "gap " + std::to_string(gap));
  }
  // No valid message at all, whatever the file holds.
  for (const std::vector<uint8_t>& b : {std::vector<uint8_t>(70000, 'R'), std::vector<uint8_t>{'G', 'R', 'I', 'B'},
                                        std::vector<uint8_t>(one.begin(), one.end() - 1)}) {
    spit(path, b);
    const Scan s = streamed(path);
    EXPECT_EQ(s.error, "Parse(\"No valid GRIB1 messages found in input\")") << b.size();
    expect_same(s, reference_scan(b), "no message, " + std::to_string(b.size()) + " bytes");
    expect_same(whole(b), reference_scan(b), "no message, whole file");
  }
}

TEST(Grib1Input, APipeIsReadWholeFirst) {
  const auto one = fixture("gg_regional_north");
  ASSERT_FALSE(one.empty());
  std::vector<uint8_t> b = one;
  b.insert(b.end(), one.begin(), one.end());
  ASSERT_LT(b.size(), 60000u);  // fits in the pipe's buffer, so one write before the read
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  ::close(fds[1]);
  const Scan s = streamed("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  EXPECT_EQ(s.offsets.size(), 2u);
  expect_same(s, reference_scan(b), "pipe");
}

TEST(Grib1Input, AFileCutWhileItIsReadIsAnIoError) {
  ::mkdir(kGrib1Work.c_str(), 0755);
  const auto one = fixture("ll_bitmap");
  ASSERT_FALSE(one.empty());
  std::vector<uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  const std::string path = kGrib1Work + "/cut.grib1";
  // Cut where the second message begins, inside its indicator, and inside its body.
  for (const size_t keep : {one.size(), one.size() + 6, one.size() + 40}) {
    spit(path, two);
    auto in = brastel::Grib1Input::open(path);
    ASSERT_TRUE(in.ok());
    grib::Grib1MessageView m;
    std::vector<std::string> warnings;
    const grib::Grib1WarningSink warn = [&](std::string_view line) { warnings.emplace_back(line); };
    auto first = (*in)->next(m, warn);
    ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "" : first.error().debug());
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(keep)), 0);
    auto second = (*in)->next(m, warn);
    ASSERT_FALSE(second.ok()) << keep;
    EXPECT_TRUE(second.error().is_io()) << second.error().debug();
    EXPECT_NE(second.error().message().find("the file shrank while it was read"), std::string::npos)
        << second.error().message();
    EXPECT_TRUE(warnings.empty()) << warnings.front();
  }
}

}  // namespace
