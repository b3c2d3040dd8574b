// Opening the request's tape: the error line velmora gives for a tape it cannot open.
#include <gtest/gtest.h>

#include <string>

#include "apps/velmora/opened_tape.h"
#include "tests/netcdf/fixtures.h"

namespace {

TEST(OpenedTape, OpenTapeWordsTheFailure) {
  // The file exists but its first four bytes are no NetCDF signature, so this failure comes from
  // reading the content, not from opening the file.
  const std::string path = nctest::write_bytes("tape.nc", {'x', 'y', 'z', 'w'});
  auto r = velmora::open_tape(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path + ": NetCDF read error: invalid NetCDF magic bytes");

  // Nothing here creates this file, so opening it fails. The 0xFF byte is not valid UTF-8 and must
  // appear in the message as U+FFFD (EF BF BD).
  const std::string odd = nctest::scratch("bad\xFFname.nc");
  auto m = velmora::open_tape(odd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), nctest::scratch("bad\xEF\xBF\xBDname.nc") +
                           ": NetCDF read error: I/O error: No such file or directory (os error 2)");

  const std::string good = nctest::fixture("wrf_nc3.nc");
  auto ok = velmora::open_tape(good);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value().file.path(), good);
}

}  // namespace
