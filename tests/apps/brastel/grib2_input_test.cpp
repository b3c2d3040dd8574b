// The message-at-a-time GRIB2 reader: on damaged files it gives the whole-file parser's first text, on
// intact ones the same fields, and a file cut while it is read is an I/O error, not a shorter file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/brastel/grib2_input.h"
#include "grib/grib2/parser.h"
#include "../../grib/grib2_support.h"
#include "tests/support/files.h"

namespace {

const std::string kGrib2Work = TOVRA_BINARY_DIR "/brastel_grib2_input_test";

using tovra_test::spit;

// Every message of the file through the reader: the fields' unpacked values in order, or the first error.
struct Streamed {
  std::string error;  // debug form; empty when the whole file read
  std::vector<std::vector<double>> values;
};
Streamed stream(const std::string& path) {
  Streamed s;
  auto in = brastel::Grib2Input::open(path);
  if (!in.ok()) {
    s.error = in.error().debug();
    return s;
  }
  std::vector<grib::Grib2FieldView> fields;
  grib::Grib2Unpacker unpacker;
  for (;;) {
    auto more = in->next(fields);
    if (!more.ok()) {
      s.error = more.error().debug();
      return s;
    }
    if (!*more) return s;
    for (const auto& f : fields) {
      std::vector<double> v;
      auto done = unpacker.unpack(f, v);
      s.values.push_back(done.ok() ? v : std::vector<double>{});
    }
  }
}

void expect_same_values(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i])) {
      ASSERT_TRUE(std::isnan(b[i])) << what << " " << i;
    } else {
      ASSERT_EQ(a[i], b[i]) << what << " " << i;
    }
  }
}

TEST(Grib2Input, DamagedFilesGiveTheWholeFileParsersFirstText) {
  ::mkdir(kGrib2Work.c_str(), 0755);
  const std::string dir = grib2_test::ecc_fixture_dir();
  std::mt19937 rng(1913);
  const std::string path = kGrib2Work + "/damaged.grib2";
  for (const char* name : {"simple16_bitmap", "complex12_bitmap", "spatial12", "ccsds12", "rotated"}) {
    const auto one = grib2_test::read_file(dir + "/" + name + ".grib2");
    ASSERT_FALSE(one.empty()) << name;
    // Three copies back to back, so that damage in a later message meets the earlier ones read already.
    std::vector<uint8_t> original;
    for (int k = 0; k < 3; ++k) original.insert(original.end(), one.begin(), one.end());
    for (int round = 0; round < 50; ++round) {
      std::vector<uint8_t> b = original;
      const int edits = round == 0 ? 0 : 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % b.size();
        b[at] = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(b[at] ^ (1u << (rng() % 8)));
      }
      if (round % 10 == 9) b.resize(rng() % b.size());  // cut short
      if (round % 10 == 8) b.push_back('\n');          // a trailing byte
      spit(path, b);
      const Streamed s = stream(path);
      auto whole = grib::parse_grib2_fields(b);
      const std::string what = std::string(name) + " round " + std::to_string(round);
      if (!whole.ok()) {
        EXPECT_EQ(s.error, whole.error().debug()) << what;
        continue;
      }
      ASSERT_EQ(s.error, "") << what;
      ASSERT_EQ(s.values.size(), whole->size()) << what;
      for (size_t k = 0; k < whole->size(); ++k) {
        auto v = (*whole)[k].unpack();
        expect_same_values(s.values[k], v.ok() ? *v : std::vector<double>{}, what + " field " + std::to_string(k));
      }
    }
  }
}

TEST(Grib2Input, AFileCutWhileItIsReadIsAnIoError) {
  ::mkdir(kGrib2Work.c_str(), 0755);
  const auto one = grib2_test::read_file(grib2_test::ecc_fixture_dir() + "/simple16_bitmap.grib2");
  ASSERT_FALSE(one.empty());
  std::vector<uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  const std::string path = kGrib2Work + "/cut.grib2";
  // Cut inside the second message's first 16 octets, and inside its body.
  for (const size_t keep : {one.size() + 10, one.size() + 40}) {
    spit(path, two);
    auto in = brastel::Grib2Input::open(path);
    ASSERT_TRUE(in.ok());
    std::vector<grib::Grib2FieldView> fields;
    auto first = in->next(fields);
    ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "" : first.error().debug());
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(keep)), 0);
    auto second = in->next(fields);
    ASSERT_FALSE(second.ok()) << keep;
    EXPECT_TRUE(second.error().is_io()) << second.error().debug();
    EXPECT_NE(second.error().message().find("the file shrank while it was read"), std::string::npos)
        << second.error().message();
  }
}

}  // namespace

namespace {

// A stream is read whole when it is opened and read forward from then on: what its reads have passed is let
// go of, except from a message kept for its fields; a read behind that is an I/O error, never bytes that are
// no longer there.
TEST(Grib2InputStream, AStreamIsReadForwardOnly) {
  std::string bytes(size_t{48} << 20, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + (k >> 12));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)common::write_all(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
  });
  auto opened = brastel::InputFile::open("/proc/self/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  brastel::InputFile& in = *opened;
  ASSERT_EQ(in.size(), bytes.size());
  const auto read_is = [&](uint64_t at) {
    auto got = in.read(at, 16);
    return got.ok() && std::equal(got->begin(), got->end(), bytes.begin() + static_cast<ptrdiff_t>(at));
  };
  ASSERT_TRUE(read_is(uint64_t{1} << 20));
  {
    // Kept at 1 MiB: the reads after it let go of nothing from there on.
    const brastel::KeptMessage kept = in.bytes().keep();
    ASSERT_TRUE(read_is(uint64_t{40} << 20));
    EXPECT_TRUE(read_is(uint64_t{1} << 20));
  }
  ASSERT_TRUE(read_is(uint64_t{40} << 20));
  auto behind = in.read(uint64_t{1} << 20, 16);
  ASSERT_FALSE(behind.ok());
  EXPECT_NE(behind.error().debug().find("read forward only"), std::string::npos) << behind.error().debug();
  EXPECT_TRUE(read_is(uint64_t{47} << 20));
}

}  // namespace
