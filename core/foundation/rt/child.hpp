// A child process: started with posix_spawn, by default as the leader of its
// own process group, with each standard stream inherited, on /dev/null or on a
// pipe. The child gets an empty signal mask and default signal dispositions,
// whatever the parent blocks or ignores. Dropping a Child neither kills nor
// waits for the process.
//
//   auto child = rt::Child::spawn({.program = "lunaric", .args = {"--version"}});
//   rt::LineReader out(child.take_stdout());
//   auto status = co_await child.wait();
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::rt {

enum class Stdio { Inherit, Null, Pipe };

// The child gets its three standard streams as set here and no other
// descriptor of this process.
struct ChildSpec {
  // A bare name (no "/") is looked up on the PATH of the child's environment.
  std::filesystem::path program;
  std::vector<std::string> args = {};
  std::optional<std::filesystem::path> cwd = {};
  // Set over the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env = {};
  // Removed from the inherited environment.
  std::vector<std::string> env_remove = {};
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  bool own_process_group = true;
};

struct ExitStatus {
  std::optional<int> code;  // set when the child exited normally
  int signal = 0;           // the signal that ended it, otherwise 0

  bool success() const { return code && *code == 0; }
  // The exit code, or -1 when a signal ended the child.
  int code_or_minus_one() const { return code ? *code : -1; }
};

class Child {
 public:
  // Throws std::system_error carrying the errno of the failed start.
  static Child spawn(const ChildSpec& command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // The parent's ends of the pipes; empty when not piped or already taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Waits for the end without blocking a thread. Throws std::system_error
  // when the wait fails. Once the status is known it is kept.
  Task<ExitStatus> wait();
  // The status when the child has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // Blocks the calling thread until the end.
  ExitStatus wait_blocking();

  // Sends `sig` to the child's process group (or to the child alone when it
  // was not given its own group). Returns 0 or the errno of kill(2); ESRCH
  // once the child has been waited for (its id may belong to another
  // process by then).
  int signal_group(int sig) const;
  int signal(int sig) const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Makes a write into a pipe whose reader has gone fail with EPIPE instead of
// ending this process: SIGPIPE is ignored unless someone handles it already.
// Once per process; for whoever writes into a child's standard input.
void ignore_sigpipe();

// Finds `name` on `path_value` (":"-separated, an empty entry meaning the
// working directory) the way a shell does: the first regular file with an
// execute bit. Relative entries are taken from `base` when given. Names with
// "/" are returned unchanged.
std::optional<std::filesystem::path> find_on_path(const std::filesystem::path& name, std::string_view path_value,
                                                  const std::optional<std::filesystem::path>& base = std::nullopt);

}  // namespace core::rt
