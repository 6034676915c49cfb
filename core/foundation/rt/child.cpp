/*
 * Starts programs with posix_spawn and collects how they ended. spawn() prepares the environment,
 * the program path and the stream wiring in the parent, then keeps the pid and the parent's pipe
 * ends in a State. Each way of waiting goes through State::reap(), which stores the status under a
 * mutex once waitpid delivers it, so later calls answer from the stored value. The signal methods
 * look at that same status before they use the pid.
 */
#include "core/foundation/rt/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>

extern char** environ;

namespace core::rt {

namespace {

// Takes the error number as an argument because posix_spawn returns it, while pipe2 and waitpid
// leave it in errno.
[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

// After "exit 3" this gives code 3 and signal 0; after a fatal SIGTERM, no code and signal
// SIGTERM.
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st))
    s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    s.signal = WTERMSIG(st);
  return s;
}

// stat() follows symbolic links, so a link to a program counts. One execute bit of the three is
// enough; whether this user may run the file is left for posix_spawn to find out.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

struct Pipe {
  UniqueFd read, write;
};

// Both ends are close-on-exec from the moment they exist, so a spawn on another thread cannot pass
// them on. The child gets its end through dup2, whose copy lacks the flag.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The inherited environment with the command's changes applied.
std::vector<std::string> child_environment(const ChildSpec& command) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto overridden = [&](std::string_view name) {
    for (auto& r : command.env_remove)
      if (r == name) return true;
    for (auto& [k, v] : command.env)
      if (k == name) return true;
    return false;
  };
  // environ itself can be null, for instance after clearenv().
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Removal touches inherited entries only: a name in both env_remove and env still ends up set.
    if (!overridden(name_of(entry))) env.emplace_back(entry);
  }
  for (const auto& setting : command.env) {
    // (A lambda that names a structured binding does not build with clang.)
    const std::string& name = setting.first;
    // A later setting of the same name wins.
    std::erase_if(env, [&](const std::string& x) { return name_of(x) == name; });
    env.push_back(name + "=" + setting.second);
  }
  return env;
}

// The '=' must follow the name directly, so PATH does not match "PATHS=x". The size check comes
// first to keep that index within the string.
bool has_env(const std::vector<std::string>& env, std::string_view name) {
  for (auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
  return false;
}

// The view points into `env` and lives no longer than it does. A missing name and an empty value
// look the same here, which is why spawn() asks has_env() first.
std::string_view env_value(const std::vector<std::string>& env, std::string_view name) {
  for (auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return std::string_view(e).substr(name.size() + 1);
  return {};
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::filesystem::path& name, std::string_view path_value,
                                                  const std::optional<std::filesystem::path>& base) {
  if (name.native().find('/') != std::string::npos) return name;
  size_t start = 0;
  // With "<=" an empty value or a trailing ":" still yields a last, empty entry. For "a:" the
  // starts are 0 (entry "a") and 2 (empty entry); the next start, 3, ends the loop.
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view dir = path_value.substr(start, end - start);
    auto candidate = dir.empty() ? name : std::filesystem::path(dir) / name;
    if (base && candidate.is_relative()) candidate = *base / candidate;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Held through a pointer because a mutex cannot be moved, while a Child can.
struct Child::State {
  pid_t pid = -1;
  bool own_group = true;
  UniqueFd in, out, err;
  std::mutex mu;
  // Guarded by mu. Once set, the pid has been reaped and must not be used again.
  std::optional<ExitStatus> status;

  // Reaps the child if it has ended. With `block`, first waits for the end
  // without reaping and without holding the lock, so try_wait() from another
  // thread never blocks behind it.
  std::optional<ExitStatus> reap(bool block) {
    if (block) {
      siginfo_t info;
      int r;
      do {
        // WNOWAIT leaves the ended child as a zombie, so its pid stays reserved until the waitpid
        // below. The result is not examined: if another thread reaped the child meanwhile, the
        // stored status answers.
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      } while (r < 0 && errno == EINTR);
    }
    std::lock_guard lock(mu);
    // Must come before waitpid, which can deliver a child's status only once.
    if (status) return status;
    int st = 0;
    pid_t r;
    do {
      // WNOHANG keeps the lock from being held while the child is still running.
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw_errno(errno, "waitpid");
    if (r == 0) return std::nullopt;
    status = decode(st);
    return status;
  }

  bool reaped() {
    std::lock_guard lock(mu);
    return status.has_value();
  }
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Child Child::spawn(const ChildSpec& command) {
  // Built first, since the program is looked up on the PATH the child will have, not on the
  // parent's.
  auto env = child_environment(command);
  // Without PATH, search where execvp would.
  std::string path_value = has_env(env, "PATH") ? std::string(env_value(env, "PATH")) : "/bin:/usr/bin";
  auto program = find_on_path(command.program, path_value, command.cwd);
  // Only a bare name can come back empty. A path with a "/" goes on unchecked, and posix_spawn
  // reports what is wrong with it.
  if (!program) throw_errno(ENOENT, "spawn");

  std::vector<char*> argv;
  std::string prog = program->string();
  // The child sees its name as the caller wrote it; the resolved path in `prog` only selects the
  // file. These pointers borrow from `command` and `env`, which must stay unchanged until
  // posix_spawn returns.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto s = std::make_unique<State>();
  s->own_group = command.own_process_group;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Also runs when make_pipe() throws halfway through the setup.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // Child ends of the pipes; closed in the parent once the child has them.
  std::vector<UniqueFd> child_ends;
  // Records what the child shall do for `target` and stores the parent's end of a pipe. The file
  // actions hold only descriptor numbers, so the child's end has to stay open in child_ends until
  // posix_spawn has run.
  auto setup = [&](Stdio mode, int target, UniqueFd& parent_end) {
    switch (mode) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        Pipe p = make_pipe();
        if (target == 0) {
          posix_spawn_file_actions_adddup2(&fa, p.read.get(), 0);
          parent_end = std::move(p.write);
          child_ends.push_back(std::move(p.read));
        } else {
          posix_spawn_file_actions_adddup2(&fa, p.write.get(), target);
          parent_end = std::move(p.read);
          child_ends.push_back(std::move(p.write));
        }
        break;
      }
    }
  };
  setup(command.in, 0, s->in);
  setup(command.out, 1, s->out);
  setup(command.err, 2, s->err);
  // Takes effect before the exec, so a program such as "./tool" is resolved in the new directory.
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&fa, command.cwd->c_str());
  // Only the three standard streams reach the child. A descriptor that some
  // library opened without close-on-exec (a socket to a peer that serves one
  // client at a time, say) would otherwise live on in every descendant.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid; signal_group() relies on that.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) throw_errno(rc, "spawn");
  s->pid = pid;
  // Returning also drops child_ends. Were a write end still open here, a reader of the child's
  // output would never see end of file.
  return Child(std::move(s));
}

pid_t Child::pid() const { return s_->pid; }
UniqueFd Child::take_stdin() { return std::move(s_->in); }
UniqueFd Child::take_stdout() { return std::move(s_->out); }
UniqueFd Child::take_stderr() { return std::move(s_->err); }

std::optional<ExitStatus> Child::try_wait() { return s_->reap(false); }
ExitStatus Child::wait_blocking() {
  for (;;)
    if (auto st = s_->reap(true)) return *st;
}

// The coroutine works through `this`, so the Child must stay alive and unmoved until the task has
// finished.
Task<ExitStatus> Child::wait() {
  if (auto st = s_->reap(false)) co_return *st;
  auto ex = co_await asio::this_coro::executor;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s_->pid, 0));
  // The stream descriptor takes over the pidfd and closes it when it goes out of scope.
  if (pidfd >= 0) {
    // The pidfd turns readable when the child ends.
    asio::posix::stream_descriptor d(ex, pidfd);
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    for (;;)
      if (auto st = s_->reap(true)) co_return *st;
  }
  // No pidfd (old kernel or a sandbox): poll.
  asio::steady_timer timer(ex);
  for (;;) {
    // Checked before each pause, so the end is noticed roughly 10 ms late at worst.
    if (auto st = s_->reap(false)) co_return *st;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

int Child::signal_group(int sig) const {
  if (s_->reaped()) return ESRCH;
  // A negative pid makes kill() address the whole group.
  pid_t target = s_->own_group ? -s_->pid : s_->pid;
  return ::kill(target, sig) == 0 ? 0 : errno;
}

int Child::signal(int sig) const {
  if (s_->reaped()) return ESRCH;
  return ::kill(s_->pid, sig) == 0 ? 0 : errno; }

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Replaces only the default action, so an installed handler stays. Children are unaffected, as
    // spawn() resets their dispositions.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace core::rt
