#include "apps/velmora/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "apps/velmora/paths.h"
#include "common/io.h"
#include "common/os_error.h"

namespace velmora {

namespace {

constexpr size_t kBlockBytes = 1 << 20;
constexpr size_t kMinBlockBytes = 4096;
constexpr std::string_view kDigestFailed = "SHA-256 digest failed";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string key_text(const unsigned char* md, unsigned int md_len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(kStaticsKeyPrefix);
  for (unsigned int i = 0; i < md_len; ++i) {
    key += kHex[md[i] >> 4];
    key += kHex[md[i] & 0xF];
  }
  return key;
}

}  // namespace

common::Result<std::string, std::string> sha256_file(std::string_view path) {
  ASSIGN_OR_RETURN(OsPath p, os_path(path));
  common::Fd file;
  if (const int e = common::open_fd(p.c_str(), O_RDONLY, file)) return common::err(common::os_error_text(e));
  return sha256_of_descriptor(file.get());
}

common::Result<std::string, std::string> sha256_of_descriptor(int fd) {
  // The whole payload passes through here once; tell the kernel to read ahead aggressively.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return common::err(std::string("SHA-256 digest is unavailable"));
  }
  // A file smaller than a block gets a buffer of its own size (a page at least), left uninitialised: the
  // digest of a small sidecar or accumulation file then costs no more than its bytes. A file that grows
  // while it is read only takes more reads.
  size_t block = kBlockBytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) < kBlockBytes) {
    block = std::max<size_t>(static_cast<size_t>(st.st_size) + 1, kMinBlockBytes);
  }
  const auto buf = std::make_unique_for_overwrite<unsigned char[]>(block);
  for (;;) {
    // An interrupted read is a failure like any other: reads are not retried.
    const ssize_t n = ::read(fd, buf.get(), block);
    if (n < 0) return common::err(common::last_os_error_text());
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return common::err(std::string(kDigestFailed));
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) {
    return common::err(std::string(kDigestFailed));
  }
  return key_text(md, md_len);
}

common::Result<std::string, std::string> sha256_key_of(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // Without this check a failed digest would leave md_len 0 and give the bare prefix as the key.
  if (EVP_Digest(data, size, md, &md_len, EVP_sha256(), nullptr) != 1) {
    return common::err(std::string(kDigestFailed));
  }
  return key_text(md, md_len);
}

}  // namespace velmora
