// Inputs the fuzzers found, kept minimised under fuzz/regressions/<harness>/, each with the behaviour that
// replaced the fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "grib/gaussian.h"
#include "grib/grib1/parser.h"
#include "grib/grib2/ccsds.h"
#include "grib/grib2/parser.h"
#include "grib/grib2/unpack.h"

namespace {

std::vector<uint8_t> regression_input(const std::string& harness, const std::string& name) {
  const std::string path = std::string(TOVRA_SOURCE_DIR) + "/fuzz/regressions/" + harness + "/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// 150 bytes declaring a Gaussian grid of N = 22786 for an 8 x 4 window: its latitudes took 16 s (and
// N = 65535 minutes). Now refused before any latitude is computed: the message is the check's own.
TEST(FuzzRegressionGrib1, HugeGaussianNIsRefusedBeforeItsLatitudes) {
  const auto bytes = regression_input("grib1_fuzz", "gaussian_n22786_timeout.grib1");
  std::vector<std::string> warnings;
  auto messages = grib::parse_grib1_messages(std::span<const uint8_t>(bytes), &warnings);
  ASSERT_TRUE(messages.ok()) << messages.error().debug();
  int gaussian = 0;
  for (const grib::Grib1Message& m : messages.value()) {
    ASSERT_TRUE(m.gds.has_value());
    const auto* g = std::get_if<grib::Grib1Gaussian>(&m.gds->grid.value);
    if (g == nullptr) continue;
    ++gaussian;
    ASSERT_GT(g->n, grib::detail::kMaxGaussianN);
    auto points = m.coordinates();
    ASSERT_FALSE(points.ok());
    EXPECT_EQ(points.error().message(),
              fmt::format("Unpack error: Gaussian grid has N={}; at most N={} parallels per hemisphere are supported",
                          g->n, grib::detail::kMaxGaussianN));
  }
  EXPECT_EQ(gaussian, 1);
}

// The one field of a GRIB2 regression input, unpacked.
struct Unpacked {
  grib::Grib2Field field;
  common::Result<std::vector<double>, grib::GribError> values;
};

Unpacked unpack_only_field(const std::string& name) {
  const auto bytes = regression_input("grib2_fuzz", name);
  auto fields = grib::parse_grib2_fields(std::span<const uint8_t>(bytes));
  EXPECT_TRUE(fields.ok()) << (fields.ok() ? "" : fields.error().debug());
  EXPECT_EQ(fields.ok() ? fields.value().size() : 0u, 1u);
  if (!fields.ok() || fields.value().empty()) {
    return {grib::Grib2Field{}, common::err(grib::GribError::parse("no field"))};
  }
  grib::Grib2Field f = fields.value().front();
  auto values = f.unpack();
  return {std::move(f), std::move(values)};
}

// 321 bytes of complex packing with zero-bit group widths and lengths declaring 2^32 - 1 groups for 24
// values: the group walk took 12 s. Refused from the counts alone: the message is the count check's.
TEST(FuzzRegressionGrib2, MoreGroupsThanValuesAreRefusedBeforeTheWalk) {
  const Unpacked u = unpack_only_field("complex_empty_groups_timeout.grib2");
  ASSERT_GT(u.field.packing.number_of_groups, u.field.packing.number_of_values);
  ASSERT_FALSE(u.values.ok());
  EXPECT_EQ(u.values.error().message(), fmt::format("Unpack error: complex packing declares {} groups for {} values",
                                                    u.field.packing.number_of_groups,
                                                    u.field.packing.number_of_values));
}

// A JPEG 2000 codestream of 6 x 15872 samples in 3968 tiles for a field of 24 points: decoded whole
// before the count check, a second and 100 MB. Refused from its header (whose reading alone still costs
// OpenJPEG a fraction of a second for so many tiles), so the message is the check's own.
TEST(FuzzRegressionGrib2, Jpeg2000ExtentBeyondTheFieldIsRefusedBeforeDecoding) {
  const Unpacked u = unpack_only_field("jpeg2000_forged_extent_timeout.grib2");
  ASSERT_EQ(u.field.packing.template_number, 40);
  ASSERT_FALSE(u.values.ok());
  EXPECT_NE(u.values.error().message().find("exceeds the 24 values the field can take"), std::string::npos)
      << u.values.error().message();
}

// CCSDS with J x r = 242 x 57216 for 24 values: the interval buffer of 13.8 M samples was zeroed up front.
// It now grows with the samples decoded (the decoder's interval buffer, kept by its caller, shows how far);
// the result stays what the count checks make of the stream.
TEST(FuzzRegressionGrib2, CcsdsBufferFollowsTheDecodedSamples) {
  const Unpacked u = unpack_only_field("ccsds_large_rsi_buffer_timeout.grib2");
  ASSERT_EQ(u.field.packing.template_number, 42);
  ASSERT_GT(uint64_t{u.field.packing.ccsds_block_size} * u.field.packing.ccsds_rsi, uint64_t{1} << 23);
  if (u.values.ok()) {
    EXPECT_EQ(u.values.value().size(), 24u);
  } else {
    EXPECT_FALSE(u.values.error().message().empty());
  }
  const auto& k = u.field.packing;
  const grib::detail::AecOptions options{k.bits_per_value, k.ccsds_block_size, k.ccsds_rsi, k.ccsds_flags};
  std::vector<uint32_t> interval;
  std::vector<double> values;
  const auto decoded = grib::detail::aec_decode_scaled_into(u.field.data, options, k.number_of_values,
                                                           grib::detail::scaling_of(k), interval, values);
  const uint64_t samples = decoded.ok() ? decoded.value() : k.number_of_values;
  // Room for the samples decoded and the block being decoded, doubled as it grows: hundreds, not the
  // 13.8 million samples of the declared interval.
  EXPECT_LE(interval.capacity(), 2 * (samples + k.ccsds_block_size) + 64) << samples << " samples decoded";
}

}  // namespace
