// A stand-in for the desktop's `xdg-open`, so that no test opens a real
// browser or file manager. It opens nothing: it appends its arguments,
// joined by single spaces, and a line feed to the file named by
// FAKE_XDG_OPEN_LOG (one write, so concurrent calls never interleave), and
// exits with FAKE_XDG_OPEN_EXIT (0 when unset or not a number). Without
// FAKE_XDG_OPEN_LOG it records nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("FAKE_XDG_OPEN_LOG"); log && *log) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
      if (i > 1) line += ' ';
      line += argv[i];
    }
    line += '\n';
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 4;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const char* code = std::getenv("FAKE_XDG_OPEN_EXIT");
  return code ? std::atoi(code) : 0;
}
