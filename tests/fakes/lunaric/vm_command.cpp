/*
 * Runs real host processes to play the VM commands, with the files under one directory as the only
 * state shared between separate invocations. Start launches QEMU through run_launcher, waits for
 * its pid file and socket, then adds the guest agent and ssh server. Stop finds the processes
 * again through those pid files and removes the run files once it is done with them. Reset works
 * on the disk image alone and refuses while QEMU lives. Settings can delay or fail each command.
 */
#include "vm_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io.hpp"

extern char** environ;

namespace fake_lunaric {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDefaultQemu = "qemu-system-x86_64";
constexpr const char* kDefaultGuestAgent = "/usr/sbin/qemu-ga";

struct VmDir {
  fs::path root;
  fs::path qemu_pid() const { return root / "qemu.pid"; }
  fs::path qmp_sock() const { return root / "qmp.sock"; }
  fs::path qga_sock() const { return root / "qga.sock"; }
  fs::path qga_pid() const { return root / "qga.pid"; }
  fs::path qga_state() const { return root / "qga-state"; }
  fs::path qemu_log() const { return root / "qemu.log"; }
  fs::path qga_log() const { return root / "qga.log"; }
  fs::path artifact_dir() const { return root / "artifact-dir"; }
  fs::path var_disk() const { return root / "var.btrfs"; }
};

// An unset or empty HOME falls back to the root, giving /.lunaric/vm.
VmDir vm_dir() {
  auto home = env("HOME");
  return VmDir{fs::path(home && !home->empty() ? *home : "/") / ".lunaric" / "vm"};
}

void say(const std::string& line) { write_all(1, line + "\n"); }
void complain(const std::string& line) { write_all(2, line + "\n"); }

void sleep_ms(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(milliseconds(ms));
}

// Gives nullopt for a missing file, text that is not a number, or a value outside 1 to 0x7fffffff.
// The lower bound matters because kill treats 0 and negative pids as process groups.
std::optional<pid_t> pid_in(const fs::path& file) {
  std::ifstream in(file);
  long long pid = 0;
  if (!(in >> pid) || pid < 1 || pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Tells a current process from a pid file left behind: a readable pid that is not running counts
// as none.
std::optional<pid_t> live_pid_in(const fs::path& file) {
  auto pid = pid_in(file);
  return pid && running(*pid) ? pid : std::nullopt;
}

// The error_code overload keeps a missing file or a failed removal from throwing.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// The last non-blank line of a log file, for error messages.
std::string last_line_of(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  return last;
}

// Runs `argv` with stdin on /dev/null and stdout and stderr appended to
// `log`, so that a daemon it leaves behind holds none of our streams, and
// waits at most `limit` for it to exit. Returns its exit code, -1 when a
// signal ended it or it was killed at the limit; nullopt when it could not
// be started at all.
std::optional<int> run_launcher(const std::vector<std::string>& argv, const fs::path& log, milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Duplicating descriptor 1 makes both streams share one open log, so their lines land in the
  // order written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // posix_spawnp wants non-const pointers but does not change the strings; they stay owned by
  // `argv`, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, and vm_start reads errno to explain
    // a nullopt.
    errno = rc;
    return std::nullopt;
  }
  auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    // Polls without blocking so that the deadline below can be enforced.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    // SIGKILL cannot be caught, so the blocking wait that follows ends soon and reaps the child
    // instead of leaving a zombie.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    sleep_ms(20);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until `ready` holds or `limit` passes.
template <typename F>
bool wait_until(F ready, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once even with a zero limit.
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    sleep_ms(20);
  }
  return true;
}

// Logs, the agent's state directory, artifact-dir and the disk image are kept.
void remove_run_files(const VmDir& dir) {
  for (const auto& f : {dir.qemu_pid(), dir.qmp_sock(), dir.qga_sock(), dir.qga_pid()}) remove_quietly(f);
}

// A failure the way the product CLI reports it: one "Error:" line, exit 1
// unless the `vm.exit` setting says otherwise.
int fail(const Settings& settings, const std::string& message) {
  complain("Error: " + message);
  return static_cast<int>(settings.number("vm.exit", 1));
}

// Starts the host-side guest agent; a failure only warns, as the VM itself
// is up.
void start_guest_agent(const VmDir& dir, const Settings& settings) {
  // This setting, or an agent program that is not executable, skips the step without a warning.
  if (settings.flag("vm.no-qga")) return;
  std::string agent = settings.text("vm.qemu-ga").value_or(kDefaultGuestAgent);
  if (::access(agent.c_str(), X_OK) != 0) return;
  std::error_code ec;
  fs::create_directories(dir.qga_state(), ec);
  // A socket left from an earlier run would otherwise satisfy the existence check below before the
  // new agent has made its own.
  remove_quietly(dir.qga_sock());
  say("[3/4] Starting guest agent");
  auto code = run_launcher({agent, "-m", "unix-listen", "-p", dir.qga_sock().string(), "-d", "-f",
                            dir.qga_pid().string(), "-t", dir.qga_state().string(), "-l", dir.qga_log().string()},
                           dir.qga_log(), milliseconds(5000));
  // The launcher's exit 0 is not enough, as the agent goes on in the background: its pid must be
  // live and its socket present within 3 seconds. A nullopt code compares unequal to 0, so a
  // failed launch skips the wait.
  bool up = code == 0 && wait_until([&] { return live_pid_in(dir.qga_pid()) && fs::exists(dir.qga_sock()); },
                                    milliseconds(3000));
  if (!up) complain("Warning: guest agent did not start");
}

// The VM's ssh server, when the scenario names a program for it (`set
// vm.ssh-server PROGRAM`): `PROGRAM start|stop <vm dir>`. Started, it writes
// ssh-port and ssh-key into the VM directory as the real VM's start does;
// stopped, it ends every session and removes them. A failure only warns.
void ssh_server(const VmDir& dir, const Settings& settings, const char* what) {
  auto program = settings.text("vm.ssh-server");
  if (!program) return;
  auto code = run_launcher({*program, what, dir.root.string()}, dir.root / "ssh-server.log", milliseconds(30000));
  // An empty optional also differs from 0, so a program that could not be run gets the same
  // warning as one that failed.
  if (code != 0) complain(std::string("Warning: ssh server did not ") + what);
}

int vm_start(const Args& rest, const Settings& settings) {
  std::optional<std::string> source;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // `--vm-source` as the last word has no value and is reported as unexpected. When it is
    // repeated, the last value wins.
    if (rest[i] == "--vm-source" && i + 1 < rest.size()) {
      source = rest[++i];
    } else {
      complain("error: unexpected argument '" + rest[i] + "'");
      return 2;
    }
  }
  const VmDir dir = vm_dir();
  say("[1/4] Preparing VM state directory " + dir.root.string());
  std::error_code ec;
  fs::create_directories(dir.root, ec);
  if (ec) return fail(settings, "cannot create " + dir.root.string() + ": " + ec.message());
  // Must come before the cleanup below, which would delete the pid file and sockets of a running
  // VM.
  if (auto pid = live_pid_in(dir.qemu_pid())) return fail(settings, "VM is already running (qemu pid " + std::to_string(*pid) + ")");
  if (auto message = settings.text("vm.start.fail")) return fail(settings, *message);
  sleep_ms(settings.number("vm.start.delay-ms", 0));
  if (source) write_file_whole(dir.artifact_dir().string(), *source + "\n");

  // Leftovers of a VM that ended without cleaning up.
  if (auto old_agent = live_pid_in(dir.qga_pid())) end_process(*old_agent, milliseconds(2000));
  remove_run_files(dir);
  // run_launcher appends to the log, so an old one would let last_line_of report a message from an
  // earlier start.
  remove_quietly(dir.qemu_log());

  say("[2/4] Launching QEMU");
  std::string qemu = settings.text("vm.qemu").value_or(kDefaultQemu);
  // Applies twice, to the launcher's exit and then to the wait for pid file and socket: with the
  // default 15000 a start can take about 30 seconds before it fails.
  milliseconds limit(settings.number("vm.start.timeout-ms", 15000));
  auto code = run_launcher({qemu, "-machine", "none", "-nodefaults", "-display", "none", "-qmp",
                            "unix:" + dir.qmp_sock().string() + ",server=on,wait=off", "-pidfile",
                            dir.qemu_pid().string(), "-daemonize"},
                           dir.qemu_log(), limit);
  if (!code) return fail(settings, "cannot run " + qemu + ": " + std::strerror(errno));
  if (*code != 0) {
    auto detail = last_line_of(dir.qemu_log());
    return fail(settings, "QEMU failed to start (exit " + std::to_string(*code) + ")" + (detail.empty() ? "" : ": " + detail));
  }
  bool up = wait_until([&] { return live_pid_in(dir.qemu_pid()) && fs::exists(dir.qmp_sock()); }, limit);
  if (!up) {
    // QEMU may already have detached from the launcher, so it is ended through its pid file before
    // that file is removed.
    if (auto pid = pid_in(dir.qemu_pid())) end_process(*pid, milliseconds(1000));
    remove_run_files(dir);
    return fail(settings, "QEMU did not come up within " + std::to_string(limit.count()) + " ms");
  }
  // Both helpers run only once QEMU is up, and neither can change the exit code.
  start_guest_agent(dir, settings);
  ssh_server(dir, settings, "start");
  say("[4/4] VM is running (qemu pid " + std::to_string(*pid_in(dir.qemu_pid())) + ")");
  return 0;
}

int vm_stop(const Args& rest, const Settings& settings) {
  if (!rest.empty()) {
    complain("error: unexpected argument '" + rest[0] + "'");
    return 2;
  }
  // A scripted failure returns before anything is touched, so the VM keeps running.
  if (auto message = settings.text("vm.stop.fail")) return fail(settings, *message);
  sleep_ms(settings.number("vm.stop.delay-ms", 0));
  const VmDir dir = vm_dir();
  // Runs even when no VM is found below, so an ssh server left alone is told to stop as well.
  ssh_server(dir, settings, "stop");
  auto qemu = live_pid_in(dir.qemu_pid());
  auto agent = live_pid_in(dir.qga_pid());
  // A live agent without QEMU still counts as something to stop; with neither, only stale files
  // are cleared and the result is success.
  if (!qemu && !agent) {
    remove_run_files(dir);
    say("VM is not running");
    return 0;
  }
  milliseconds grace(settings.number("vm.stop.grace-ms", 3000));
  bool leave_qemu = settings.flag("vm.stop.leave-qemu");
  if (qemu) say("Stopping VM (qemu pid " + std::to_string(*qemu) + ")");
  if (agent) end_process(*agent, grace);
  // On failure the run files stay, so a later stop can still find QEMU by its pid. With
  // `vm.stop.leave-qemu` the process is left alone, yet the files go and the command reports
  // success.
  if (qemu && !leave_qemu && !end_process(*qemu, grace)) {
    return fail(settings, "qemu (pid " + std::to_string(*qemu) + ") did not exit");
  }
  remove_run_files(dir);
  say("VM stopped");
  return 0;
}

// The size of the fresh /var image a reset leaves.
constexpr off_t kFreshVarBytes = off_t{8} << 30;

// Replaces var.btrfs with an empty sparse image: a temporary sibling of the
// full length, then a rename. The errno of the step that failed, else 0.
int replace_var_image(const VmDir& dir) {
  auto temporary = dir.var_disk();
  // The suffix is added to the full path, keeping the temporary in the same directory so that
  // rename can replace the image in one step. The pid keeps concurrent processes from sharing a
  // name.
  temporary += ".tmp-" + std::to_string(::getpid());
  remove_quietly(temporary);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // Extending an empty file by ftruncate writes no data, so the 8 << 30 = 8589934592 bytes take
  // almost no disk space.
  int err = ::ftruncate(fd, kFreshVarBytes) == 0 ? 0 : errno;
  // The first error is the one kept; a close failure counts only if the resize worked.
  if (::close(fd) != 0 && err == 0) err = errno;
  // Until this rename succeeds the old image is untouched, so a failure at any step leaves it in
  // place.
  if (err == 0 && ::rename(temporary.c_str(), dir.var_disk().c_str()) != 0) err = errno;
  if (err != 0) remove_quietly(temporary);
  return err;
}

int vm_reset(const Args& rest, const Settings& settings) {
  bool yes = false;
  for (const auto& arg : rest) {
    if (arg == "--yes") {
      yes = true;
    } else {
      complain("error: unexpected argument '" + arg + "'");
      return 2;
    }
  }
  if (!yes) {
    complain("refusing to reset without --yes");
    return 2;
  }
  sleep_ms(settings.number("reset.delay.ms", 0));
  // The fallback -1 stands for "not set", so any value given, 0 included, takes this path and
  // leaves the image alone.
  if (auto code = settings.number("reset.exit", -1); code >= 0) {
    complain("Error: /var reset failed");
    return static_cast<int>(code);
  }
  const VmDir dir = vm_dir();
  // Checked before the wipe, because a running QEMU must not have its disk image replaced.
  if (auto pid = live_pid_in(dir.qemu_pid()))
    return fail(settings, "the VM is running (qemu pid " + std::to_string(*pid) + "); stop it before a /var reset");
  say("[1/3] Wiping persistent /var (" + dir.var_disk().string() + ")");
  std::error_code ec;
  fs::create_directories(dir.root, ec);
  if (ec) return fail(settings, "cannot create " + dir.root.string() + ": " + ec.message());
  if (int err = replace_var_image(dir); err != 0)
    return fail(settings, "cannot replace " + dir.var_disk().string() + ": " + std::strerror(err));
  say("[2/3] Re-deploying /var from the artifact baseline");
  say("[3/3] /var reset complete; it is provisioned on the next VM start");
  return 0;
}

}  // namespace

// Binds each two-word command to its handler and declares the setting names a scenario may use; a
// name missing here is rejected at load.
Family vm_family() {
  return {
      .commands = {{{"vm", "start"}, vm_start}, {{"vm", "stop"}, vm_stop}, {{"vm", "reset"}, vm_reset}},
      .settings = {{"vm.start.fail", SettingKind::Text},
                   {"vm.start.delay-ms", SettingKind::Number},
                   {"vm.start.timeout-ms", SettingKind::Number},
                   {"vm.stop.fail", SettingKind::Text},
                   {"vm.stop.delay-ms", SettingKind::Number},
                   {"vm.stop.grace-ms", SettingKind::Number},
                   {"vm.stop.leave-qemu", SettingKind::Flag},
                   {"vm.ssh-server", SettingKind::Text},
                   {"vm.exit", SettingKind::Number},
                   {"vm.no-qga", SettingKind::Flag},
                   {"vm.qemu", SettingKind::Text},
                   {"vm.qemu-ga", SettingKind::Text},
                   {"reset.exit", SettingKind::Number},
                   {"reset.delay.ms", SettingKind::Number}},
  };
}

}  // namespace fake_lunaric
