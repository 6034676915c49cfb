/*
 * Gives up a D-Bus name and starts a program that outlives this process. The name is released by a
 * call to the bus daemon. The program is started through two forks, and a pipe that closes on exec
 * tells the caller whether it ran: an error number means failure, end of file means success.
 */
#include "vorel/plugins/updater/relaunch.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "vorel/plugins/updater/updater.hpp"

extern char** environ;

namespace vorel::updater {

bool release_instance_name(const std::string& name) {
  GError* err = nullptr;
  // GLib shares one session connection within the process. A name belongs to a connection, so the
  // release has to be sent on this one.
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_clear_error(&err);
  // Stays 0 when the call fails or times out, which gives false below.
  guint32 answer = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
  }
  g_object_unref(conn);
  return answer == 1;  // DBUS_RELEASE_NAME_REPLY_RELEASED
}

void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the children use is made before forking: after it, only
  // async-signal-safe calls.
  const std::string path = program.string();
  std::vector<char*> argv;
  // The pointers borrow from path and args, which outlive both forks. execve does not modify the
  // strings.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto fail = [&](int err) { return UpdaterError(ErrorKind::Relaunch, fmt::format("cannot start {}: {}", path, core::os_error_text(err))); };

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw fail(errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw fail(err);
  }
  if (middle == 0) {
    // The middle process: a session of its own, one child, then gone, so
    // the program is nobody's child here.
    ::close(report[0]);
    ::setsid();
    const pid_t program_pid = ::fork();
    if (program_pid < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (program_pid == 0) {
      // Blocked and ignored signals are inherited across exec, so both are reset for the program.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      const int w = report[1];
      // The report pipe stays open for a failed exec. With w = 5 this closes 3 and 4, and the next
      // call closes 6 and up; with w = 3 there is nothing below to close.
      if (w > 3) ::close_range(3, static_cast<unsigned>(w - 1), 0);
      ::close_range(static_cast<unsigned>(w + 1), UINT_MAX, 0);
      ::execve(argv[0], argv.data(), environ);
      int err = errno;
      (void)!::write(w, &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the middle process so that it does not stay a zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Returns 0 once the last write end is closed, by exec in the program. The parent's own copy
    // had to be closed first, or this would wait forever.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) throw fail(err);
}

}  // namespace vorel::updater
