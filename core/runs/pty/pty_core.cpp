/*
 * Starts a command on the slave end of a new pseudo-terminal and supplies the pieces that later
 * resize it, write to it and wait for the child. spawn_on_pty builds the child's environment
 * first, since both the home directory and the PATH search read it, then settles the working
 * directory, then the program, which may be relative to that directory. Descriptors are held in
 * UniqueFd, so a throw at any step closes what was opened before it. Writing and closing the input
 * side meet on one strand; the master end has a mutex instead.
 */
#include "core/runs/pty/pty_core.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/foundation/json/error.hpp"
#include "core/foundation/rt/async_mutex.hpp"

extern char** environ;

namespace core::pty {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace detail {

namespace {

// The error number is a parameter because ptsname_r and posix_spawn return theirs, while the other
// callers pass errno.
[[noreturn]] void fail(std::string_view stage, int err) {
  throw PtyError(fmt::format("{}: {}", stage, os_error_text(err)));
}

[[noreturn]] void fail_spawn(const std::string& text) { throw PtyError("spawn: " + text); }

// The application's environment with the command's variables set over it.
std::vector<std::string> child_environment(const PtyCommand& command) {
  std::vector<std::string> env;
  // environ itself can be null, for example after clearenv, so it is tested before it is read.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    // An overridden name must not stay in the list: env_value returns the first match, so an
    // inherited PATH would win over the command's PATH, which is appended later.
    if (command.env.count(std::string(name)) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

// The '=' must follow the name directly, so HOME does not match HOMEDIR=/x. An entry "HOME="
// yields an empty string, not nullopt.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return std::nullopt;
}

// The command's directory when it is an existing directory, else the home
// directory (HOME of the child's environment, else the user database).
fs::path working_directory(const PtyCommand& command, const std::vector<std::string>& env) {
  std::error_code ec;
  // With the error_code overload, a directory that cannot be examined falls through to the home
  // directory instead of throwing. The result is made absolute because program paths are built on
  // it and the child changes directory before it executes them.
  if (command.cwd && fs::is_directory(*command.cwd, ec)) return fs::absolute(*command.cwd, ec);
  if (auto home = env_value(env, "HOME"); home && !home->empty()) return fs::absolute(*home, ec);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives return value 0 and a null `found`, so both are tested. pw_dir
  // points into buf; the returned path holds its own copy.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  fail_spawn("failed to resolve home dir");
}

enum class Kind { Missing, Directory, NotExecutable, Executable };

// stat follows symbolic links, so a link is judged by its target. Any stat failure counts as
// Missing, including a parent directory that may not be searched.
Kind kind_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  // One execute bit of the three is enough: 0744 & 0111 is 0100 and passes, 0644 & 0111 is 0 and
  // does not. Whether this user may execute the file is left to posix_spawn.
  if (S_ISREG(st.st_mode) && (st.st_mode & 0111)) return Kind::Executable;
  return Kind::NotExecutable;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The file to execute for `program`.
fs::path resolve_program(const std::string& program, const fs::path& cwd, const std::vector<std::string>& env) {
  const bool absolute = starts_with(program, "/");
  // Only these prefixes bypass the search. A name such as "bin/tool" is still joined to each PATH
  // entry.
  if (absolute || starts_with(program, "./") || starts_with(program, "../")) {
    fs::path candidate = absolute ? fs::path(program) : cwd / program;
    switch (kind_of(candidate)) {
      case Kind::Executable:
        return candidate;
      case Kind::Missing:
        fail_spawn(fmt::format("Unable to spawn {} because it does not exist", program));
      case Kind::Directory:
        fail_spawn(fmt::format("Unable to spawn {} because it is a directory", program));
      case Kind::NotExecutable:
        fail_spawn(fmt::format("Unable to spawn {} because it is not executable", program));
    }
  }
  std::vector<std::string> notes;
  auto path_value = env_value(env, "PATH");
  if (path_value) {
    std::string_view rest = *path_value;
    for (;;) {
      auto colon = rest.find(':');
      // Without a further colon the rest is the entry. An empty entry leaves just the program
      // name, which is relative and so is looked up in cwd.
      std::string_view entry = rest.substr(0, colon);
      fs::path candidate = fs::path(entry) / program;
      if (candidate.is_relative()) candidate = cwd / candidate;
      switch (kind_of(candidate)) {
        case Kind::Executable:
          return candidate;
        case Kind::Missing:
          break;
        case Kind::Directory:
          notes.push_back(fmt::format("{} exists but is a directory", candidate.string()));
          break;
        case Kind::NotExecutable:
          notes.push_back(fmt::format("{} exists but is not executable", candidate.string()));
          break;
      }
      // Tested after the lookup, so the last entry is tried too, and an empty PATH value still
      // gets one attempt, in cwd.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    notes.push_back("No viable candidates found in PATH " + json::debug_quoted(*path_value));
  } else {
    notes.push_back("Unable to resolve the PATH");
  }
  std::string joined;
  for (const auto& note : notes) joined += (joined.empty() ? "" : ".\n") + note;
  fail_spawn(fmt::format("Unable to spawn {} because:\n{}", program, joined));
}

rt::UniqueFd duplicate(int fd, std::string_view stage) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) fail(stage, errno);
  return rt::UniqueFd(copy);
}

// An exit status of 1 and a death by signal give the same answer; callers cannot tell them apart.
std::optional<int> decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1;
  return std::nullopt;
}

}  // namespace

void PtyMaster::resize(std::uint16_t cols, std::uint16_t rows) {
  // The lock keeps close from releasing the descriptor between the test and the ioctl, when its
  // number could already belong to another file.
  std::lock_guard lock(mu_);
  if (!fd_) return;
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  (void)::ioctl(fd_.get(), TIOCSWINSZ, &ws);
}

void PtyMaster::close() {
  std::lock_guard lock(mu_);
  fd_.reset();
}

struct PtyWriter::State {
  explicit State(asio::any_io_executor ex, rt::UniqueFd fd)
      : strand(asio::make_strand(ex)),
        stream(std::make_shared<asio::posix::stream_descriptor>(ex, fd.release())) {}
  // The stream is used and closed only on the strand.
  asio::strand<asio::any_io_executor> strand;
  // Shared so that a write suspended on the stream keeps the object alive after close_on_strand
  // has dropped this pointer.
  std::shared_ptr<asio::posix::stream_descriptor> stream;
  rt::AsyncMutex lock;
};

PtyWriter::PtyWriter(asio::any_io_executor ex, rt::UniqueFd fd) : st_(std::make_shared<State>(ex, std::move(fd))) {}

rt::Task<bool> PtyWriter::write_on_strand(std::shared_ptr<State> st, std::string bytes) {
  auto stream = st->stream;
  if (!stream) co_return false;
  boost::system::error_code ec;
  // An error ends up in ec, so a failed or aborted write gives false rather than an exception.
  // `bytes` lives in the coroutine frame and stays valid while the write is suspended.
  co_await asio::async_write(*stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

rt::Task<void> PtyWriter::close_on_strand(std::shared_ptr<State> st) {
  if (!st->stream) co_return;
  boost::system::error_code ec;
  // Ends a write still waiting for room with operation_aborted.
  st->stream->close(ec);
  st->stream.reset();
}

rt::Task<bool> PtyWriter::write(std::string bytes) {
  auto st = st_;
  // The guard spans the whole write on the strand, so queued writers wait here; after a close they
  // find no stream and answer false.
  auto guard = co_await st->lock.lock();
  auto job = write_on_strand(st, std::move(bytes));
  co_return co_await asio::co_spawn(st->strand, std::move(job), asio::use_awaitable);
}

// Does not take the write lock: a stalled write holds it, and waiting for it would keep close from
// ending that write.
rt::Task<void> PtyWriter::close() {
  auto st = st_;
  auto job = close_on_strand(st);
  co_await asio::co_spawn(st->strand, std::move(job), asio::use_awaitable);
}

SpawnedPty spawn_on_pty(const PtyCommand& command, std::uint16_t cols, std::uint16_t rows) {
  rt::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) fail("openpty", errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) fail("openpty", errno);
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) fail("openpty", rc);
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  // Set before the child exists, so the first size it reads is already the requested one.
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) fail("openpty", errno);
  // The parent's copy of the slave end, held until the child has its own.
  rt::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) fail("openpty", errno);

  auto env = child_environment(command);
  fs::path cwd = working_directory(command, env);
  fs::path program = resolve_program(command.program, cwd, env);

  // The handles are taken before the child starts, so a failure leaves no
  // child behind.
  rt::UniqueFd reader = duplicate(master.get(), "clone PTY reader");
  // Status flags belong to the open file description, which duplicates share, so O_NONBLOCK set
  // here holds for the master and the writer as well.
  if (int fl = ::fcntl(reader.get(), F_GETFL); fl < 0 || ::fcntl(reader.get(), F_SETFL, fl | O_NONBLOCK) != 0)
    fail("clone PTY reader", errno);
  rt::UniqueFd writer = duplicate(master.get(), "take PTY writer");

  std::vector<char*> argv;
  // argv[0] is the program as the caller wrote it, not the resolved path. These pointers borrow
  // from `command`, and those in envp from `env`; both must stay unchanged until posix_spawn
  // returns.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Releases both objects on the normal return and when fail throws.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // The child first leaves this session (POSIX_SPAWN_SETSID runs before the
  // file actions); opening the slave without O_NOCTTY as the new session's
  // leader then makes it the controlling terminal.
  posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Only the three standard streams reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // actions. SIGKILL and SIGSTOP leave the set because their actions cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data()); rc != 0)
    fail("spawn", rc);

  SpawnedPty out;
  out.child.pid = pid;
  // The child has not been reaped yet, so pid still refers to it even if it has already ended. A
  // failed call gives -1, and wait_for_exit then polls.
  out.child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  out.master = std::move(master);
  out.reader = std::move(reader);
  out.writer = std::move(writer);
  // The slave closes on return. Were it kept open here, the reader would not see the end of output
  // after the child is gone.
  return out;
}

rt::Task<std::optional<int>> wait_for_exit(PtyChild child) {
  auto ex = co_await asio::this_coro::executor;
  if (child.pidfd) {
    // The pidfd turns readable when the child ends.
    asio::posix::stream_descriptor d(ex, child.pidfd.release());
    boost::system::error_code ec;
    // The result of the wait is not examined; waitpid below decides whether the child has ended.
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::steady_timer timer(ex);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) co_return decode(status);
    // An interrupted call is repeated at once. Any other error, such as ECHILD when the child was
    // already reaped elsewhere, leaves no status to report.
    if (r < 0 && errno != EINTR) co_return std::nullopt;
    if (r == 0) {
      // No pidfd (or an early wake-up): look again shortly.
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace detail

}  // namespace core::pty
