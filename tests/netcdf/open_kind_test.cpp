// Only a regular file is opened as a tape: a FIFO, a device or a socket is refused before it is read, a
// directory keeps the text reading it gives, and a link to a regular file opens the file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/io.h"
#include "netcdf/netcdf_file.h"
#include "tests/netcdf/fixtures.h"

namespace {

std::string open_error(const std::string& path) {
  auto r = netcdf::NetcdfFile::open(path);
  return r ? "<opened>" : r.error().message();
}

std::string refused(const std::string& kind) {
  return "NetCDF read error: I/O error: the tape is " + kind +
         ", not a regular file; a tape is read at any offset, never as a stream";
}

TEST(OpenKind, OnlyRegularFilesAreTapes) {
  const std::string fifo = nctest::scratch("kind.fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A writer holds the FIFO open, so that a reader that did open it would fail instead of waiting.
  common::Fd writer;
  ASSERT_EQ(common::open_fd(fifo.c_str(), O_RDWR, writer), 0);

  const std::string socket_path = nctest::scratch("kind.sock");
  ::unlink(socket_path.c_str());
  common::Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const std::string link_to_fifo = nctest::scratch("kind.fifo.link"), link_to_tape = nctest::scratch("kind.nc.link");
  ::unlink(link_to_fifo.c_str());
  ::unlink(link_to_tape.c_str());
  ASSERT_EQ(::symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
  ASSERT_EQ(::symlink(nctest::fixture("wrf_nc3.nc").c_str(), link_to_tape.c_str()), 0);

  struct Case {
    const char* what;
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"FIFO", fifo, refused("a FIFO")},
      {"link to a FIFO", link_to_fifo, refused("a FIFO")},
      {"character device", "/dev/null", refused("a character device")},
      {"socket", socket_path, refused("a socket")},
      {"directory", nctest::fixture_dir(), "NetCDF read error: I/O error: Is a directory (os error 21)"},
      {"link to a tape", link_to_tape, "<opened>"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.path), c.message) << c.what;
  for (const auto& p : {fifo, socket_path, link_to_fifo, link_to_tape}) ::unlink(p.c_str());
}

}  // namespace
