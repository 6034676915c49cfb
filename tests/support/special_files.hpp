// Files that are not data, for the tests of readers that must refuse them
// quickly, and a way to run such a reader where a regression cannot wedge
// the test program or the machine.
//
//   for (const auto& kind : special_files()) {
//     kind.make(dir / "qemu.pid");
//     auto r = run_limited([&] { return describe(read(...)); });
//     EXPECT_EQ(r.answer, "unreadable") << kind.name << ": " << r.failure;
//   }
//
// Header only, for test programs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

// One kind of file a reader must treat as unreadable.
struct SpecialFile {
  const char* name;
  // Makes the file at `path` (whatever was there is removed first).
  std::function<void(const std::filesystem::path& path)> make;
};

// A FIFO with no writer (opening it for reading waits for one), a link to
// /dev/zero (endless), a directory, and a regular file of `oversized`
// bytes: `content` padded with spaces, for a reader whose cap is below it.
inline std::vector<SpecialFile> special_files(std::size_t oversized, std::string content = {}) {
  auto fresh = [](const std::filesystem::path& p) {
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p.parent_path());
  };
  return {
      {"FIFO",
       [fresh](const std::filesystem::path& p) {
         fresh(p);
         if (::mkfifo(p.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
       }},
      {"link to /dev/zero",
       [fresh](const std::filesystem::path& p) {
         fresh(p);
         std::filesystem::create_symlink("/dev/zero", p);
       }},
      {"directory",
       [fresh](const std::filesystem::path& p) {
         fresh(p);
         std::filesystem::create_directory(p);
       }},
      {"oversized file",
       [fresh, oversized, content](const std::filesystem::path& p) {
         fresh(p);
         std::string text = content;
         if (text.size() < oversized) text.append(oversized - text.size(), ' ');
         std::ofstream(p, std::ios::binary) << text;
       }},
  };
}

// What a function run by run_limited gave.
struct LimitedRun {
  std::optional<std::string> answer;  // nothing when it did not end normally
  std::string failure;                // how it ended otherwise
  long peak_growth_kib = 0;           // how much its resident memory grew
};

namespace detail {
// The process's resident high-water mark, in KiB.
inline long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
inline long address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}
}  // namespace detail

// Runs `fn` in a forked child that is killed after `limit` (SIGALRM) and may
// map at most `extra_memory` more bytes than it starts with, and returns its
// answer. A reader that blocks or reads without end fails the test instead
// of hanging the program or exhausting the machine.
inline LimitedRun run_limited(const std::function<std::string()>& fn,
                              std::chrono::seconds limit = std::chrono::seconds(5),
                              std::size_t extra_memory = std::size_t{512} << 20) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::alarm(static_cast<unsigned>(limit.count()));
    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(detail::address_space_bytes()) + extra_memory;
    ::setrlimit(RLIMIT_AS, &rl);
    std::string out;
    int code = 0;
    long before = detail::peak_rss_kib();
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
      code = 1;
    }
    out = std::to_string(detail::peak_rss_kib() - before) + "\n" + out;
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  LimitedRun run;
  auto nl = got.find('\n');
  std::string answer = nl == std::string::npos ? got : got.substr(nl + 1);
  if (nl != std::string::npos) run.peak_growth_kib = std::stol(got.substr(0, nl));
  if (WIFSIGNALED(status))
    run.failure = WTERMSIG(status) == SIGALRM ? "still running after the time limit"
                                              : std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0)
    run.failure = answer.empty() ? "exit " + std::to_string(WEXITSTATUS(status)) : answer;
  else
    run.answer = answer;
  return run;
}

}  // namespace test_support
