#include "core/services/path_augment/path_augment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"

namespace core::path_augment {

namespace {

using namespace std::chrono_literals;

constexpr auto kShellTimeLimit = 3s;
constexpr auto kPollInterval = 50ms;

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Reads what the pipe holds now. Returns false once the pipe is at its end or
// broken; what was read before an error is kept.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The shell's PATH text, or nothing.
std::optional<std::string> login_shell_path(const std::string& shell) {
  rt::ChildSpec command;
  command.program = shell;
  command.args = {"-i", "-l", "-c", "printf %s \"$PATH\""};
  command.in = rt::Stdio::Null;
  command.out = rt::Stdio::Pipe;
  command.err = rt::Stdio::Null;
  // A plain child, in our own process group: an interactive shell started
  // from a terminal takes the terminal only from the foreground group, and
  // in a group of its own it would stop on its first terminal access.
  command.own_process_group = false;
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The pipe is emptied while waiting, so a talkative start-up file cannot
  // fill it and stall the shell; reads never block, so a program the shell
  // left running with the pipe open cannot hold us after the shell's end.
  rt::UniqueFd out = child->take_stdout();
  ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
  std::string printed;
  bool open = true;

  const auto start = std::chrono::steady_clock::now();
  std::optional<rt::ExitStatus> status;
  try {
    for (;;) {
      status = child->try_wait();
      if (status) break;
      if (std::chrono::steady_clock::now() - start > kShellTimeLimit) {
        child->signal(SIGKILL);
        child->wait_blocking();
        return std::nullopt;
      }
      if (open) open = drain(out.get(), printed);
      std::this_thread::sleep_for(kPollInterval);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (open) drain(out.get(), printed);
  if (!status->success()) return std::nullopt;
  return printed;
}

}  // namespace

std::optional<std::string> augmented_path() {
  auto shell = utf8_env("SHELL");
  if (!shell) return std::nullopt;
  auto printed = login_shell_path(*shell);
  if (!printed) return std::nullopt;
  const std::string decoded = text::utf8_lossy(*printed);
  const std::string_view shell_path = text::trim_white_space(decoded);
  if (shell_path.empty()) return std::nullopt;
  const std::string current = utf8_env("PATH").value_or("");

  std::string merged;
  std::unordered_set<std::string_view> seen;
  for (std::string_view list : {shell_path, std::string_view(current)}) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      if (colon == std::string_view::npos) colon = list.size();
      std::string_view entry = list.substr(pos, colon - pos);
      pos = colon + 1;
      if (entry.empty() || !seen.insert(entry).second) continue;
      if (!merged.empty()) merged += ':';
      merged += entry;
    }
  }
  return merged;
}

}  // namespace core::path_augment
