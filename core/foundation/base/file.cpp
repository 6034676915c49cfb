/*
 * Reads and writes whole files through POSIX descriptors, retrying calls that a signal interrupts.
 * Reading reports each failure as nullopt, while writing throws with the errno. Replacement builds
 * on the plain write: the new content goes to a second path first and is then renamed into place.
 */
#include "core/foundation/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "core/foundation/rt/fd.hpp"

namespace core::file {

namespace {
[[noreturn]] void fail(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }
}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  // Checking the open descriptor rather than the path means the file tested is the file read, even
  // if the path is changed meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    // text never exceeds max_bytes, so the subtraction cannot wrap. With a cap of 5, a first read
    // of 6 bytes fails here.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) return std::nullopt;  // grew past the cap
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  rt::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) fail(errno, "open");
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "write");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closed by hand because close can report a write error that a destructor would have to swallow.
  if (::close(fd.release()) != 0) fail(errno, "close");
}

void replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary, std::string_view text) {
  // If this throws, the rename is not reached and `path` keeps its old content. Both paths must be
  // on one filesystem, or rename fails.
  write_file(temporary, text);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "rename");
}

}  // namespace core::file
