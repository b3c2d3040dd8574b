#include "apps/velmora/statics.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "apps/velmora/atomic_write.h"
#include "apps/velmora/input_file.h"
#include "apps/velmora/json_reader.h"
#include "apps/velmora/paths.h"
#include "apps/velmora/sha256.h"
#include "common/io.h"
#include "common/os_error.h"
#include "common/publish.h"

namespace velmora {

namespace {

constexpr std::string_view kHashDiffers =
    "statics hash differs: expected {}, got {}; prevents loading changed surface fields";
constexpr std::string_view kDestinationAbsent = "statics install destination absent";
constexpr std::string_view kDestinationNoName = "statics install destination has no file name";
constexpr std::string_view kTemporaryIsPayload =
    "statics install temporary file {} is the payload itself; prevents destroying the payload";
constexpr std::string_view kChangedDuringCopy =
    "statics changed during copy; prevents publishing unverified surface fields";
constexpr std::string_view kProvenanceMismatch =
    "native statics provenance schema or truncation differs; prevents using another surface grid";
constexpr std::string_view kPayloadMismatch =
    "native statics payload differs from its provenance hash; prevents changed surface fields";
constexpr std::string_view kProvenanceTooLarge =
    "statics provenance record exceeds {} bytes; prevents exhausting memory on a damaged record";

// A provenance record holds three short members; anything near this size is not one.
constexpr uint64_t kMaxProvenanceBytes = uint64_t{256} << 20;

std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  size_t i = 0;
  while (i < templ.size()) {
    if (templ.compare(i, 2, "{}") == 0 && it != values.end()) {
      out += *it++;
      i += 2;
    } else {
      out += templ[i++];
    }
  }
  return out;
}

common::Result<uint64_t, std::string> file_size(std::string_view path) {
  ASSIGN_OR_RETURN(OsPath p, os_path(path));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return common::err(common::last_os_error_text());
  return static_cast<uint64_t>(st.st_size);
}

JsonObject statics_response(uint64_t bytes, std::string key) {
  JsonObject o;
  o.set("bytes", bytes);
  o.set("key", std::move(key));
  return o;
}

// The key of a payload, which is a regular file (`kind` words the refusal of anything else).
common::Result<std::string, std::string> payload_key(std::string_view path, InputFile kind) {
  ASSIGN_OR_RETURN(common::Fd payload, open_input_file(path, kind));
  return sha256_of_descriptor(payload.get());
}

// Steps shared by `verify` and `install`: the payload's key, checked against the request's when given.
common::Result<std::string, std::string> checked_key(const Request& request, InputFile kind) {
  ASSIGN_OR_RETURN(std::string key, payload_key(request.path, kind));
  if (request.key && *request.key != key) return common::err(fill(kHashDiffers, {*request.key, key}));
  return key;
}

// Copies the whole of `in` to `out`, in the kernel where it can.
common::Result<void, std::string> copy_bytes(int in, int out) {
  bool kernel_copy = true;
  for (;;) {
    if (kernel_copy) {
      const ssize_t n = ::sendfile(out, in, nullptr, size_t{1} << 30);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) return common::err(common::last_os_error_text());
      kernel_copy = false;
    }
    std::vector<char> buf(size_t{1} << 20);
    for (;;) {
      size_t n = 0;
      if (const int e = common::read_some(in, buf.data(), buf.size(), &n)) return common::err(common::os_error_text(e));
      if (n == 0) return {};
      if (const int e = common::write_all(out, buf.data(), n)) return common::err(common::io_error_text(e));
    }
  }
}

// Copies `source` into the temporary file `temporary` of `files`, to be renamed over `destination`.
common::Result<void, std::string> copy_file(std::string_view source, common::PublishSet& files,
                                            std::string_view temporary, std::string_view destination) {
  ASSIGN_OR_RETURN(OsPath src, os_path(source));
  ASSIGN_OR_RETURN(OsPath tmp, os_path(temporary));
  // Opened only when it is a regular file, so that a FIFO put in the payload's place after it was hashed
  // cannot hold the install up; a directory is refused in the same words.
  common::Fd in;
  mode_t mode = 0;
  if (const int e = common::open_regular_file(src.c_str(), in, &mode)) {
    if (e == common::kNotRegularFile || e == EISDIR) return common::err(std::string(kInstallSourceRefused));
    return common::err(common::os_error_text(e));
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return common::err(common::last_os_error_text());
  const mode_t perm = st.st_mode & 07777;
  // Whatever stands at the temporary path is replaced, never written through: a symbolic link there would
  // otherwise truncate and overwrite the file it points to. The permission bits are the file's metadata
  // that matters, so the flush before the rename takes them too.
  common::Fd out;
  if (files.create(tmp.text(), std::string(destination), perm, common::PublishSet::Leftover::kReplace, out,
                   common::PublishSet::Flush::kAll) != 0) {
    return common::err(files.failure_text());
  }
  const std::string step = "cannot copy the payload into the temporary file " + tmp.text() + ": ";
  // The file-creation mask may have taken bits away; the copy gets exactly the source's.
  if (::fchmod(out.get(), perm) != 0) {
    return common::err("cannot set the permission bits of the temporary file " + tmp.text() + ": " +
                       common::last_os_error_text());
  }
  auto copied = copy_bytes(in.get(), out.get());
  if (!copied.ok()) return common::err(step + copied.error());
  if (const int e = out.close()) return common::err(step + common::os_error_text(e));
  return {};
}

common::Result<std::string, std::string> read_provenance(std::string_view path) {
  ASSIGN_OR_RETURN(common::Fd record, open_input_file(path, InputFile::kProvenanceRecord));
  std::string text;
  const int e = common::read_to_end(record.get(), text, kMaxProvenanceBytes);
  if (e == EFBIG) return common::err(fill(kProvenanceTooLarge, {std::to_string(kMaxProvenanceBytes)}));
  if (e) return common::err(common::os_error_text(e));
  return text;
}

bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool is_statics_schema(const JsonValue* value) {
  if (!value) return false;
  const std::string* s = value->as_string();
  return s && *s == kStaticsSchema;
}

std::string provenance_path(std::string_view payload) { return with_extension(payload, "json"); }

common::Result<void, std::string> copy_and_verify(std::string_view source, std::string_view temporary,
                                                  std::string_view expected_key, std::string_view destination) {
  ASSIGN_OR_RETURN(OsPath dst, os_path(destination));
  // Whatever fails from here on, the set's destructor removes the copy.
  common::PublishSet files;
  RETURN_IF_ERROR(copy_file(source, files, temporary, dst.text()));
  auto copied = sha256_file(temporary);
  if (!copied.ok()) {
    return common::err("cannot read back the temporary file " + std::string(temporary) + ": " + copied.error());
  }
  if (*copied != expected_key) return common::err(std::string(kChangedDuringCopy));
  if (files.commit() != 0) return common::err(files.failure_text());
  return {};
}

ActionResult run_verify(const Request& request) {
  ASSIGN_OR_RETURN(std::string key, checked_key(request, InputFile::kStaticsPayload));
  ASSIGN_OR_RETURN(uint64_t bytes, file_size(request.path));
  return statics_response(bytes, std::move(key));
}

ActionResult run_install(const Request& request) {
  ASSIGN_OR_RETURN(std::string key, checked_key(request, InputFile::kInstallSource));
  if (!request.dest) return common::err(std::string(kDestinationAbsent));
  const std::string& dest = *request.dest;
  ASSIGN_OR_RETURN(OsPath src, os_path(request.path));
  ASSIGN_OR_RETURN(OsPath dst, os_path(dest));
  auto temporary = with_name_suffix(dst.text(), ".tmp");
  if (!temporary) return common::err(std::string(kDestinationNoName));
  RETURN_IF_ERROR(create_parent_dirs(dst.text(), "destination directory"));
  // Installs into one directory take turns from the temporary file to the rename: each one's temporary
  // file is its own while it lives, and the destination is always one whole payload.
  const DirectoryLock lock = DirectoryLock::of_parent(dst.text(), DirectoryLock::Mode::kExclusive);
  // A temporary path that is the payload under another name (a hard or symbolic link) is refused
  // outright: no step of the install may touch the payload's own inode or names.
  if (same_file(temporary->c_str(), src.c_str())) {
    return common::err(fill(kTemporaryIsPayload, {*temporary}));
  }
  RETURN_IF_ERROR(copy_and_verify(src.text(), *temporary, key, dst.text()));
  ASSIGN_OR_RETURN(uint64_t bytes, file_size(request.path));
  return statics_response(bytes, std::move(key));
}

ActionResult run_verify_statics(const Request& request) {
  ASSIGN_OR_RETURN(OsPath payload, os_path(request.path));
  ASSIGN_OR_RETURN(std::string text, read_provenance(provenance_path(payload.text())));
  ASSIGN_OR_RETURN(JsonValue record, parse_json_value(text));
  if (!is_statics_schema(record.find("schema"))) return common::err(std::string(kProvenanceMismatch));
  std::optional<uint64_t> truncation;
  if (const JsonValue* t = record.find("truncation")) truncation = t->as_u64();
  if (truncation != request.truncation) return common::err(std::string(kProvenanceMismatch));
  ASSIGN_OR_RETURN(std::string key, payload_key(payload.text(), InputFile::kStaticsPayload));
  const JsonValue* digest = record.find("npz_sha256");
  const std::string* digest_text = digest ? digest->as_string() : nullptr;
  if (!digest_text || *digest_text != std::string_view(key).substr(kStaticsKeyPrefix.size())) {
    return common::err(std::string(kPayloadMismatch));
  }
  ASSIGN_OR_RETURN(uint64_t bytes, file_size(payload.text()));
  return statics_response(bytes, std::move(key));
}

}  // namespace velmora
