// The opening every fixed and extensible array structure shares: the signature, the version, and in blocks
// the client id and the header address, with each structure's own message when one of them is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdf5/chunk_index/fixed_array.h"
#include "hdf5/base/error.h"

namespace {

// Lays out ten bytes by hand: four of signature, one of version, one client id and four of
// address. Only the first four characters of `signature` are copied, so its terminating zero never
// enters the block.
std::vector<uint8_t> preamble(const char* signature, uint8_t version) {
  std::vector<uint8_t> b(signature, signature + 4);
  b.push_back(version);
  b.push_back(0);                   // client id
  b.insert(b.end(), {1, 2, 3, 4});  // header address (4-byte offsets)
  return b;
}

TEST(ArrayPreamble, EachStructureNamesItselfInItsErrors) {
  struct Case {
    const char* signature;
    const char* what;
    std::string wrong_signature, wrong_version;
  };
  // Two rows pass "header" and two pass "data block", so `what` alone cannot tell a fixed array
  // from an extensible one; that word of the message has to follow from the signature.
  const std::vector<Case> cases = {
      {"FAHD", "header", "invalid fixed array signature: header signature mismatch",
       "unsupported fixed array header version 1"},
      {"FADB", "data block", "invalid fixed array signature: data block signature mismatch",
       "unsupported fixed array data block version 1"},
      {"EAHD", "header", "invalid extensible array signature: header signature mismatch",
       "unsupported extensible array header version 1"},
      {"EAIB", "index block", "invalid extensible array signature: index block signature mismatch",
       "unsupported extensible array index block version 1"},
      {"EASB", "secondary block", "invalid extensible array signature: secondary block signature mismatch",
       "unsupported extensible array secondary block version 1"},
      {"EADB", "data block", "invalid extensible array signature: data block signature mismatch",
       "unsupported extensible array data block version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    const std::vector<uint8_t> good = preamble(c.signature, 0);
    hdf5::ByteCursor ok(good);
    // The last argument is the width of the header address, matching the four address bytes of the
    // helper: 4 + 1 + 1 + 4 = 10 consumed.
    ASSERT_TRUE(hdf5::detail::read_array_block_prefix(ok, c.signature, c.what, 4).ok());
    EXPECT_EQ(ok.pos(), good.size());  // client id and header address consumed

    hdf5::ByteCursor header_only(good);
    ASSERT_TRUE(hdf5::detail::read_array_preamble(header_only, c.signature, c.what).ok());
    // The shorter reader stops after signature and version, 4 + 1 = 5, leaving the client id
    // unread.
    EXPECT_EQ(header_only.pos(), 5u);

    std::vector<uint8_t> bad_signature = good;
    // Flips the case of the last letter, so "FAHD" becomes "FAHd": the comparison must be exact,
    // case included.
    bad_signature[3] ^= 0x20;
    hdf5::ByteCursor s(bad_signature);
    auto r = hdf5::detail::read_array_block_prefix(s, c.signature, c.what, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.wrong_signature);

    // The signature is right here, so the version is the only thing left to refuse.
    const std::vector<uint8_t> bad_version = preamble(c.signature, 1);
    hdf5::ByteCursor v(bad_version);
    r = hdf5::detail::read_array_preamble(v, c.signature, c.what);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.wrong_version);
  }
}

TEST(ArrayPreamble, ShortBlockIsAnErrorNotARead) {
  // Seven bytes hold signature, version, client id and one of the four address bytes, so the
  // failure comes at the last field.
  const std::vector<uint8_t> cut = {'F', 'A', 'D', 'B', 0, 0, 1};  // the header address is cut off
  hdf5::ByteCursor c(cut);
  EXPECT_FALSE(hdf5::detail::read_array_block_prefix(c, "FADB", "data block", 4).ok());
  // Three bytes end inside the signature itself.
  hdf5::ByteCursor three(std::span<const uint8_t>(cut.data(), 3));
  EXPECT_FALSE(hdf5::detail::read_array_preamble(three, "FADB", "data block").ok());
}

}  // namespace
