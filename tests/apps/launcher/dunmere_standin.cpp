// A stand-in for the batch program dunmere: it writes what it was started with into the file named by
// DUNMERE_REPORT (one "key value" line each, byte strings in hex), then behaves as DUNMERE_* asks.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string hex(const char* s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// "closed", "null-rw" (open for reading and writing on /dev/null) or "open".
std::string descriptor_state(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return "closed";
  struct stat st {}, null {};
  if (fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev &&
      (flags & O_ACCMODE) == O_RDWR)
    return "null-rw";
  return "open";
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Looked at before anything here opens a file, which would take the lowest free descriptor.
  std::string report;
  for (int fd = 0; fd <= 2; ++fd) report += "fd" + std::to_string(fd) + " " + descriptor_state(fd) + "\n";

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n < 0 ? 0 : n] = '\0';
  report += std::string("exe ") + hex(exe) + "\n";
  char cwd[4096];
  report += std::string("cwd ") + hex(getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
  report += "argc " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) report += std::string("arg ") + hex(argv[i]) + "\n";
  for (char** e = environ; *e; ++e) report += std::string("env ") + hex(*e) + "\n";
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  report += std::string("sigpipe ") +
            (pipe_action.sa_handler == SIG_DFL ? "default" : pipe_action.sa_handler == SIG_IGN ? "ignored" : "caught") +
            "\n";

  // A descriptor beyond the standard three, left open by whoever started the launcher.
  if (const char* extra = getenv("DUNMERE_EXTRA_FD")) {
    int fd = atoi(extra);
    bool open_fd = fcntl(fd, F_GETFD) != -1;
    report += std::string("extra ") + (open_fd ? "open" : "closed") + "\n";
    if (open_fd) write_all(fd, "written by dunmere");
  }

  if (const char* path = getenv("DUNMERE_REPORT")) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, report);
      close(fd);
    }
  }

  if (getenv("DUNMERE_COPY_STDIN")) {
    char buf[4096];
    for (;;) {
      ssize_t got = read(0, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      write_all(1, std::string(buf, static_cast<size_t>(got)));
    }
    write_all(2, "dunmere stderr\n");
  }

  if (const char* sig = getenv("DUNMERE_SIGNAL")) {
    int s = atoi(sig);
    signal(s, SIG_DFL);
    raise(s);
  }
  if (const char* status = getenv("DUNMERE_STATUS")) return atoi(status);
  return 0;
}
