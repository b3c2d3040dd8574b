// A GRIB input opened as the converter opens it reads each message from the file once: one read per
// message, and one for the envelope the open checks, whatever the edition, with the values a whole-file
// parse gives. The octets it reads ahead of a message are no part of it: a file cut to its first message
// after it was opened still gives that message whole, then an I/O error, as a file cut anywhere does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <type_traits>
#include <string>
#include <vector>

#include "apps/brastel/grib_editions.h"
#include "apps/brastel/input_file.h"
#include "apps/brastel/message_bytes.h"
#include "grib/grib1.h"
#include "grib/grib2.h"
#include "tests/support/files.h"
#include "tests/support/generated_fixtures.h"

namespace brastel {
namespace {

const std::string kInputWork = TOVRA_BINARY_DIR "/brastel_input_file_test";

std::string input_fx(const std::string& name) {
  static const std::string dir =
      tovra_test::generated_fixture_dir("brastel_fixtures", "brastel_fixtures.py", {"brastel_fixtures.py"});
  const std::string bytes = tovra_test::slurp(dir + "/" + name);
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// The values of every field an input gives, in order, each as the unpacker leaves them (or empty when it
// fails), or the first error.
struct InputValues {
  std::vector<std::vector<double>> fields;
  std::string error;  // debug form
};

void same_input_values(const InputValues& got, const InputValues& want, const std::string& what) {
  ASSERT_EQ(got.error, want.error) << what;
  ASSERT_EQ(got.fields.size(), want.fields.size()) << what;
  for (size_t k = 0; k < want.fields.size(); ++k) {
    ASSERT_EQ(got.fields[k].size(), want.fields[k].size()) << what << " field " << k;
    for (size_t i = 0; i < want.fields[k].size(); ++i) {
      const double a = got.fields[k][i], b = want.fields[k][i];
      ASSERT_TRUE(std::isnan(b) ? std::isnan(a) : a == b) << what << " field " << k << " value " << i;
    }
  }
}

// Reads the next message through the edition's reader, adding its fields' values; false after the last.
bool next_values(Grib2Edition::Reader& reader, InputValues& out) {
  std::vector<grib::Grib2FieldView> fields;
  auto more = reader.next(fields);
  if (!more.ok()) out.error = more.error().debug();
  if (!more.ok() || !*more) return false;
  grib::Grib2Unpacker unpacker;
  for (const auto& f : fields) {
    std::vector<double> v;
    out.fields.push_back(unpacker.unpack(f, v).ok() ? v : std::vector<double>{});
  }
  return true;
}

bool next_values(Grib1Edition::Reader& reader, InputValues& out) {
  grib::Grib1MessageView m;
  auto more = reader->next(m, nullptr);
  if (!more.ok()) out.error = more.error().debug();
  if (!more.ok() || !*more) return false;
  std::vector<double> v;
  out.fields.push_back(grib::unpack_grib1(m, v).ok() ? v : std::vector<double>{});
  return true;
}

InputValues whole_file_values(const std::string& bytes, uint8_t edition) {
  InputValues out;
  const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (edition == 2) {
    auto fields = grib::parse_grib2_fields(data);
    EXPECT_TRUE(fields.ok());
    if (fields.ok()) {
      for (const auto& f : *fields) {
        auto v = f.unpack();
        out.fields.push_back(v.ok() ? *v : std::vector<double>{});
      }
    }
    return out;
  }
  auto messages = grib::parse_grib1_messages(data, static_cast<std::vector<std::string>*>(nullptr));
  EXPECT_TRUE(messages.ok());
  if (messages.ok()) {
    for (const auto& m : *messages) {
      std::vector<double> v;
      out.fields.push_back(grib::unpack_grib1(m.view(), v).ok() ? v : std::vector<double>{});
    }
  }
  return out;
}

struct InputCase {
  uint8_t edition;
  std::vector<std::string> messages;  // fixture names, one message each
  uint64_t first_read;                // what the scan asks for first at a message: its head, or a marker
};

const std::vector<InputCase>& input_cases() {
  static const std::vector<InputCase> all = {
      {2, {"g2_tt500.grb", "g2_tt700_bitmap_shape0.grb", "g2_rh2m_northward.grb"}, 16},
      {1, {"g1_tt500.grb", "g1_pmsl.grb", "g1_t2m.grb"}, 4},
  };
  return all;
}

// Every message read through the edition's reader, counting the reads the file was given.
template <typename Edition>
InputValues read_input(InputFile file, uint64_t& file_reads) {
  typename Edition::Reader reader = Edition::open(std::move(file));
  InputValues out;
  while (next_values(reader, out)) {
  }
  if constexpr (std::is_same_v<Edition, Grib2Edition>) {
    file_reads = reader.file().file_reads();
  } else {
    file_reads = reader->file().file_reads();
  }
  return out;
}

TEST(InputFile, EachMessageIsReadFromTheFileOnce) {
  ::mkdir(kInputWork.c_str(), 0755);
  for (const InputCase& c : input_cases()) {
    for (const int copies : {1, 2, 5}) {
      std::string bytes;
      for (int k = 0; k < copies; ++k) {
        for (const auto& name : c.messages) bytes += input_fx(name);
      }
      const uint64_t messages = c.messages.size() * static_cast<uint64_t>(copies);
      const std::string path = kInputWork + "/messages.grb";
      tovra_test::spit(path, bytes);
      MessageBytes held(0);
      auto opened = open_grib_input(path, held);
      ASSERT_TRUE(opened.ok()) << opened.error();
      ASSERT_EQ(opened->edition, c.edition);
      uint64_t reads = 0;
      const InputValues got = c.edition == 2 ? read_input<Grib2Edition>(std::move(opened->file), reads)
                                        : read_input<Grib1Edition>(std::move(opened->file), reads);
      const std::string what = "edition " + std::to_string(c.edition) + ", " + std::to_string(messages) + " messages";
      same_input_values(got, whole_file_values(bytes, c.edition), what);
      EXPECT_EQ(reads, messages + 1) << what;
    }
  }
}

TEST(InputFile, AFileCutToItsFirstMessageGivesItWholeThenAnIoError) {
  ::mkdir(kInputWork.c_str(), 0755);
  for (const InputCase& c : input_cases()) {
    const std::string first = input_fx(c.messages[0]);
    const std::string path = kInputWork + "/cut.grb";
    tovra_test::spit(path, first + input_fx(c.messages[1]));
    MessageBytes held(0);
    auto opened = open_grib_input(path, held);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // Cut before any message is read: the first message's read wants the octets after it too.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(first.size())), 0);
    const std::string what = "edition " + std::to_string(c.edition);
    InputValues got;
    if (c.edition == 2) {
      Grib2Edition::Reader reader = Grib2Edition::open(std::move(opened->file));
      ASSERT_TRUE(next_values(reader, got)) << what << ": " << got.error;
      EXPECT_FALSE(next_values(reader, got)) << what;
    } else {
      Grib1Edition::Reader reader = Grib1Edition::open(std::move(opened->file));
      ASSERT_TRUE(next_values(reader, got)) << what << ": " << got.error;
      EXPECT_FALSE(next_values(reader, got)) << what;
    }
    InputValues want = whole_file_values(first, c.edition);
    want.error = got.error;
    same_input_values(got, want, what);
    EXPECT_NE(got.error.find("the file shrank while it was read: " + std::to_string(c.first_read) +
                             " bytes wanted at offset " + std::to_string(first.size()) + ", 0 there"),
              std::string::npos)
        << what << ": " << got.error;
  }
}

}  // namespace
}  // namespace brastel
