#include "netcdf/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/io.h"
#include "hdf5/hdf5.h"
#include "netcdf/classic/file_bytes.h"
#include "netcdf/classic/header.h"
#include "netcdf/detail/classic_backend.h"
#include "netcdf/detail/file_access.h"
#include "netcdf/detail/nc4_backend.h"
#include "netcdf/detail/unlimited_dimensions.h"

namespace netcdf {

using common::err;
using common::Result;

namespace {

constexpr uint8_t kHdf5Signature[8] = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};

// A tape is a regular file: anything else is refused before it is read (common/io.h says why), in words
// that say what the path is instead.
Result<common::Fd, NcError> open_read_only(const std::string& path) {
  // The system would open the name the bytes before a NUL spell.
  if (path.find('\0') != std::string::npos) return err(NcError::Io("file name contained an unexpected NUL byte"));
  common::Fd fd;
  mode_t mode = 0;
  const int e = common::open_regular_file(path.c_str(), fd, &mode);
  if (e == common::kNotRegularFile) {
    return err(NcError::Io(fmt::format(
        "the tape is {}, not a regular file; a tape is read at any offset, never as a stream",
        common::file_kind_text(mode))));
  }
  if (e) return err(NcError::io_from_errno(e));
  return fd;
}

// Another descriptor of the same open file: every reader of a tape reads the file opened once, so a tape
// renamed or replaced meanwhile cannot mix two files.
Result<common::Fd, NcError> same_file(const common::Fd& fd) {
  const int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return err(NcError::io_from_errno(errno));
  return common::Fd(dup);
}

// The file's kind from its first bytes.
Result<NcFormat, NcError> detect_format(const common::Fd& fd) {
  uint8_t head[8];
  size_t got = 0;
  if (const int e = common::pread_range(fd.get(), head, sizeof head, 0, &got)) return err(NcError::io_from_errno(e));
  if (got < 4) return err(NcError::InvalidMagic());
  if (head[0] == 'C' && head[1] == 'D' && head[2] == 'F') {
    switch (head[3]) {
      case 1: return NcFormat::Classic;
      case 2: return NcFormat::Offset64;
      case 5: return NcFormat::Cdf5;
      default: return err(NcError::UnsupportedVersion(head[3]));
    }
  }
  if (got == sizeof head && std::memcmp(head, kHdf5Signature, sizeof head) == 0) return NcFormat::Nc4;
  // A user block in front of the superblock moves the signature to 512, 1024, 2048, ... (HDF5 places it
  // only at those offsets); such a file is still netCDF-4 and the HDF5 reader finds its superblock there.
  struct stat st;
  if (got == sizeof head && ::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // `at` stays a power of two below 2^63 (st_size is signed), so doubling it cannot wrap.
    for (uint64_t at = 512; at + sizeof head <= size; at *= 2) {
      uint8_t sig[sizeof head];
      size_t n = 0;
      if (const int e = common::pread_range(fd.get(), sig, sizeof sig, at, &n)) return err(NcError::io_from_errno(e));
      if (n == sizeof sig && std::memcmp(sig, kHdf5Signature, sizeof sig) == 0) return NcFormat::Nc4;
    }
  }
  return err(NcError::InvalidMagic());
}

Result<ClassicFile, NcError> open_classic(const common::Fd& fd, NcFormat format) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(NcError::io_from_errno(errno));
  ASSIGN_OR_RETURN(auto bytes, classic::FileBytes::open(fd.get(), static_cast<uint64_t>(st.st_size)));
  return classic::parse_classic_header(std::move(bytes), format);
}

// A netCDF-4 file is Nc4Classic when its root group carries `_nc3_strict`; a root that cannot be read
// leaves it Nc4 (the metadata build reports the fault when something is looked up).
NcFormat nc4_format(const std::shared_ptr<hdf5::Hdf5File>& file) {
  auto attrs = hdf5::root_group(file).attributes();
  if (!attrs) return NcFormat::Nc4;
  for (const auto& a : attrs.value()) {
    if (a.name == "_nc3_strict") return NcFormat::Nc4Classic;
  }
  return NcFormat::Nc4;
}

Result<std::shared_ptr<const detail::Backend>, NcError> open_nc4_file(const common::Fd& fd,
                                                                      const hdf5::OpenOptions& options,
                                                                      hdf5::WorkerPool* pool) {
  ASSIGN_OR_RETURN(common::Fd own, same_file(fd));
  auto h = hdf5::Hdf5File::open(std::move(own), options);
  if (!h) return err(NcError::Hdf5(std::move(h).error()));
  auto nc4 = std::make_unique<Nc4File>();
  nc4->hdf5 = std::move(h).value();
  nc4->pool = pool;
  const NcFormat format = nc4_format(nc4->hdf5);
  return detail::make_nc4_backend(std::move(nc4), format);
}

// What the open hands to the NetcdfFile it makes.
struct OpenedParts {
  std::shared_ptr<const detail::Backend> backend;
  std::shared_ptr<const DimensionOverrides> overrides;
};

// The file's kind is told here, once: the back-end chosen reads every variable of the file.
Result<OpenedParts, NcError> open_file(const std::string& path, const hdf5::OpenOptions& options,
                                       hdf5::WorkerPool* pool) {
  ASSIGN_OR_RETURN(const common::Fd fd, open_read_only(path));
  ASSIGN_OR_RETURN(NcFormat format, detect_format(fd));
  std::shared_ptr<const detail::Backend> backend;
  // The access layer's HDF5 handle: a netCDF-4 file's own (one handle, one decoded-chunk cache per tape);
  // a classic file normally has none.
  std::shared_ptr<hdf5::Hdf5File> handle;
  if (is_classic_format(format)) {
    ASSIGN_OR_RETURN(ClassicFile classic, open_classic(fd, format));
    if (auto own = same_file(fd)) {
      if (auto h = hdf5::Hdf5File::open(std::move(own).value(), options)) handle = std::move(h).value();
    }
    backend = detail::make_classic_backend(std::move(classic), handle);
  } else {
    ASSIGN_OR_RETURN(backend, open_nc4_file(fd, options, pool));
    handle = detail::nc4_file_of(*backend)->hdf5;
  }

  auto root = backend->root_group();
  detail::DatasetExtents extents;
  if (handle) {
    extents = [&handle](const std::string& name) -> std::optional<std::vector<uint64_t>> {
      auto d = hdf5::open_dataset(handle, name);
      if (!d) return std::nullopt;
      return d.value().dataspace().dims;
    };
  }
  auto overrides = std::make_shared<const DimensionOverrides>(
      root ? detail::resolve_unlimited_dimensions(*root.value(), extents) : DimensionOverrides());
  return OpenedParts{std::move(backend), std::move(overrides)};
}

}  // namespace

hdf5::OpenOptions tape_open_options() { return hdf5::OpenOptions(); }

Hdf5OpenOptions::Hdf5OpenOptions() : options_(std::make_unique<hdf5::OpenOptions>(tape_open_options())) {}
Hdf5OpenOptions::Hdf5OpenOptions(const hdf5::OpenOptions& options)
    : options_(std::make_unique<hdf5::OpenOptions>(options)) {}
Hdf5OpenOptions::Hdf5OpenOptions(const Hdf5OpenOptions& other)
    : options_(std::make_unique<hdf5::OpenOptions>(*other.options_)) {}
Hdf5OpenOptions& Hdf5OpenOptions::operator=(const Hdf5OpenOptions& other) {
  if (this != &other) *options_ = *other.options_;
  return *this;
}
Hdf5OpenOptions::~Hdf5OpenOptions() = default;

Result<NetcdfFile, NetcdfError> NetcdfFile::open(const std::string& path) {
  return open_netcdf_file(path, tape_open_options());
}

Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path, const hdf5::OpenOptions& options) {
  TapeOptions o;
  o.hdf5 = options;
  return open_netcdf_file(path, o);
}

Result<NetcdfFile, NetcdfError> open_netcdf_file(const std::string& path, const TapeOptions& options) {
  auto r = open_file(path, *options.hdf5, options.pool);
  if (!r) return err(NetcdfError::NetcdfRead(std::move(r).error()));
  OpenedParts parts = std::move(r).value();
  return detail::FileAccess::make_file(path, std::move(parts.backend), std::move(parts.overrides));
}

}  // namespace netcdf
