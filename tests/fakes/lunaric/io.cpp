/*
 * Gives the commands unbuffered output, strict text decoding, whole-file replacement, sleeping and
 * process control on top of POSIX and Linux calls. Malformed scenario text is thrown as
 * UsageError, while process checks answer with a bool. The SIGINT message and code pass through
 * globals, because a signal handler takes no arguments of its own. Ending a process alternates
 * between sending a signal and a timed wait on its pidfd.
 */
#include "io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace fake_lunaric {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
// Gives -1 for anything else, which callers test before they combine digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.size()) throw UsageError("a lone backslash ends the text");
    char e = text[++i];
    switch (e) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      // Exactly one zero byte, not an octal escape: \012 gives a zero byte followed by the
      // characters 1 and 2.
      case '0':
        out += '\0';
        break;
      case 'e':
        out += '\x1b';
        break;
      // Here i is at the x. For \x41, hi is 4 and lo is 1, giving 65 ('A'), and i moves past both
      // digits. Digits beyond the end of the text count as invalid.
      case 'x': {
        int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw UsageError("\\x needs two hexadecimal digits");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        throw UsageError(std::string("unknown escape \\") + e);
    }
  }
  return out;
}

std::string decode_hex(std::string_view hex) {
  std::string out;
  // The first digit of an unfinished pair, or -1 between pairs. "4a 6f" gives 74 and 111, while "4
  // a" throws because the space splits a pair.
  int pending = -1;
  for (char c : hex) {
    if (c == ' ') {
      if (pending >= 0) throw UsageError("odd number of hexadecimal digits");
      continue;
    }
    int d = hex_digit(c);
    if (d < 0) throw UsageError(std::string("not a hexadecimal digit: ") + c);
    if (pending < 0) {
      pending = d;
    } else {
      out += static_cast<char>(pending * 16 + d);
      pending = -1;
    }
  }
  if (pending >= 0) throw UsageError("odd number of hexadecimal digits");
  return out;
}

long long parse_number(std::string_view text, std::string_view what) {
  long long v = 0;
  // from_chars takes no leading space or plus sign and reports overflow through ec. Comparing
  // `end` refuses trailing text, as in "12ms".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0)
    throw UsageError(std::string(what) + " is not a non-negative number: '" + std::string(text) + "'");
  return v;
}

void write_file_whole(const std::string& path, std::string_view content) {
  // A sibling stays on the same file system, which rename() needs. O_TRUNC reuses a leftover of
  // the same name, and the result has the new file's mode, not that of the file it replaces.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw UsageError("cannot write " + tmp);
  write_all(fd, content);
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw UsageError("cannot rename onto " + path);
}

void pause_ms(long long ms) {
  if (ms <= 0) return;
  // nanosleep() wants the nanoseconds below one billion, hence the split: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted sleep stores the remaining time in `left`, so the next round sleeps only that.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

namespace {

// What the SIGINT handler writes and its exit code; set before the handler
// is installed and never changed after.
char g_sigint_message[256];
std::size_t g_sigint_length = 0;
int g_sigint_code = 0;

// Ends with _exit(), since exit() would run handlers and flush streams that the signal may have
// interrupted midway.
void on_sigint(int) {
  // Only async-signal-safe calls here.
  std::size_t done = 0;
  while (done < g_sigint_length) {
    ssize_t n = ::write(2, g_sigint_message + done, g_sigint_length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(g_sigint_code);
}

}  // namespace

namespace {

// Waits up to `limit` for the process a pidfd holds to end (it turns
// readable, zombie or not).
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  // A fixed deadline on the steady clock keeps interrupted polls from stretching the total wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    // Clamped at 0 because a negative timeout makes poll() wait forever. A limit of 0 is thus a
    // single look.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || (n < 0 && errno != EINTR)) return false;
  }
}

}  // namespace

bool end_process(pid_t pid, std::chrono::milliseconds grace) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means there is no such process, which counts as ended; any other error gives false.
  if (fd < 0) return errno == ESRCH;
  auto send = [fd](int sig) { (void)::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); };
  // Looks before signalling, so a process that has already ended gets no signal.
  bool ended = ends_within(fd, std::chrono::milliseconds(0));
  if (!ended) {
    send(SIGTERM);
    ended = ends_within(fd, grace);
  }
  if (!ended) {
    send(SIGKILL);
    ended = ends_within(fd, std::chrono::milliseconds(3000));
  }
  ::close(fd);
  return ended;
}

void exit_on_sigint(std::string_view message, int code) {
  // Longer messages are cut to the buffer's 256 bytes; the length is kept, so no terminator is
  // needed.
  g_sigint_length = std::min(message.size(), sizeof g_sigint_message);
  std::copy_n(message.data(), g_sigint_length, g_sigint_message);
  g_sigint_code = code;
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool running(int pid) {
  // kill() takes 0 and negative values as process groups, so they must not reach it.
  if (pid < 1) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // The system calls, not a stream: a process reaped between the open and
  // the read fails the read, which a stream turns into an exception.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // not ours to read: it runs
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;  // gone between the looks
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // The state letter follows the name in parentheses, and the name may itself hold ")". In "42 (a)
  // b) Z 1" the last one is the right one, and Z stands two places after it.
  const auto paren = stat.rfind(')');
  return paren == std::string_view::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

}  // namespace fake_lunaric
