// A process without any SHA-256 implementation: every digest fails, and the failure is an error, never the
// bare key "sha256:". A program of its own, since the providers it loads stay loaded for the process.
#include <openssl/provider.h>

#include <string>

#include <gtest/gtest.h>

#include "apps/velmora/sha256.h"
#include "tests/apps/velmora/velmora_process.h"

namespace {

TEST(Sha256Unavailable, DigestFailureIsAnErrorNotAKey) {
  // Loading the null provider before anything else keeps OpenSSL from falling back to its default
  // provider, so no digest can be fetched.
  OSSL_PROVIDER* none = OSSL_PROVIDER_load(nullptr, "null");
  ASSERT_NE(none, nullptr);

  auto in_memory = velmora::sha256_key_of("abc", 3);
  ASSERT_FALSE(in_memory.ok()) << *in_memory;
  EXPECT_EQ(in_memory.error(), "SHA-256 digest failed");

  velmora_test::ScratchDir dir;
  velmora_test::spit(dir / "payload", "abc");
  auto from_file = velmora::sha256_file((dir / "payload").string());
  ASSERT_FALSE(from_file.ok()) << *from_file;
  EXPECT_EQ(from_file.error(), "SHA-256 digest is unavailable");

  // With an implementation loaded the same calls give the key: the failures came from the missing digest.
  OSSL_PROVIDER* def = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(def, nullptr);
  const std::string abc = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto again = velmora::sha256_key_of("abc", 3);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, abc);
  auto file_again = velmora::sha256_file((dir / "payload").string());
  ASSERT_TRUE(file_again.ok()) << file_again.error();
  EXPECT_EQ(*file_again, abc);
  OSSL_PROVIDER_unload(def);
  OSSL_PROVIDER_unload(none);
}

}  // namespace
