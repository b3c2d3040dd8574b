#include "apps/velmora/zlib_loader.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/utf8.h"

namespace velmora {

namespace {

using CompressBoundFn = unsigned long (*)(unsigned long);
using Compress2Fn = int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long, int);

}  // namespace

// Kept open for the life of the process: a name that once loaded keeps meaning the same library, and
// mapping and unmapping it for every body (two per frame) cost more than the compression of a small one.
void* zlib_library_handle(const std::string& library) {
  static std::mutex mutex;
  static std::vector<std::pair<std::string, void*>> opened;
  const std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [name, handle] : opened) {
    if (name == library) return handle;
  }
  void* handle = dlopen(library.c_str(), RTLD_LAZY);
  if (handle != nullptr) opened.emplace_back(library, handle);
  return handle;
}

void* zlib_symbol(void* handle, const char* name) {
  dlerror();
  return dlsym(handle, name);
}

std::string zlib_library_name() {
  const char* value = std::getenv(kZlibEnvironment);
  if (value == nullptr) return kZlibDefaultName;
  std::string text(value);
  if (!common::is_valid_utf8(text)) return kZlibDefaultName;
  return text;
}

common::Result<std::vector<uint8_t>, std::string> zlib_compress_with(const std::string& library,
                                                                     const std::vector<uint8_t>& bytes) {
  void* handle = zlib_library_handle(library);
  if (handle == nullptr) {
    return common::err(std::string("zlib is absent; prevents changing compressed globe bytes with another compressor"));
  }
  auto* bound_fn = reinterpret_cast<CompressBoundFn>(zlib_symbol(handle, "compressBound"));
  if (bound_fn == nullptr) return common::err(std::string("dlsym failed"));
  auto* compress_fn = reinterpret_cast<Compress2Fn>(zlib_symbol(handle, "compress2"));
  if (compress_fn == nullptr) return common::err(std::string("dlsym failed"));

  const unsigned long source_length = static_cast<unsigned long>(bytes.size());
  const unsigned long bound = bound_fn(source_length);
  // The bound is far above what a globe body compresses to: the buffer is left uninitialised, so that
  // only the pages zlib writes are ever touched, and the stream is copied out at its own length.
  std::unique_ptr<uint8_t[]> buffer;
  std::vector<uint8_t> out;
  try {
    buffer.reset(new uint8_t[bound]);
  } catch (const std::bad_alloc&) {
    return common::err(fmt::format("zlib compression failed ({}); no globe file published", -4));
  }
  unsigned long dest_length = bound;
  const int status = compress_fn(buffer.get(), &dest_length, bytes.data(), source_length, 9);
  if (status != 0) return common::err(fmt::format("zlib compression failed ({}); no globe file published", status));
  if (dest_length > bound) return common::err(std::string("zlib returned more bytes than its output capacity"));
  try {
    out.assign(buffer.get(), buffer.get() + dest_length);
  } catch (const std::bad_alloc&) {
    return common::err(fmt::format("zlib compression failed ({}); no globe file published", -4));
  }
  return out;
}

common::Result<std::vector<uint8_t>, std::string> zlib_compress(const std::vector<uint8_t>& bytes) {
  return zlib_compress_with(zlib_library_name(), bytes);
}

}  // namespace velmora
