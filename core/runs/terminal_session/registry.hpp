// The one table of open terminal sessions. It opens sessions from a page's
// request (a serial device, ssh into the VM or to a host) or from a
// ready-made command line (a local shell, a QEMU session), hands out copies
// of their handles by id, closes and reconnects them, and closes them all
// when the application exits.
//
//   auto terminals = TerminalRegistry::with_serial_registry(serial_monitors);
//   auto [id, session] = co_await terminals->open(request, vm_dir);   // throws OpenError
//   auto [id, session] = co_await terminals->open_command("bash", shell_cmd);
//   auto again = co_await terminals->get(id);                         // a copy, or nothing
//   co_await terminals->reconnect(id, vm_dir);                        // respawns a finished PTY
//   co_await terminals->close(id);
//   co_await terminals->close_all();                                  // at exit
//
// The table's lock is held only while the map is read or changed: never
// while a child is spawned or signalled, a monitor is asked, the serial
// monitor registry is used or containers are stopped. Registration is the
// last step of every open, so a failed open leaves nothing behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/foundation/rt/runtime.hpp"
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"
#include "core/runs/terminal_session/session.hpp"
#include "core/runs/terminal_session/types.hpp"

namespace core::terminal_session {

namespace registry {

// A serial session's label: the path without "/dev/tty." or else without
// "/dev/" ("/dev/ttyUSB0" gives "ttyUSB0", "/dev/tty.usbserial-1" gives
// "usbserial-1").
std::string serial_display_name(std::string_view path);

}  // namespace registry

class TerminalRegistry {
  struct Private {};

 public:
  using SerialRegistry = serial_monitor_registry::SerialMonitorRegistry;
  using Opened = std::pair<SessionId, Session>;

  // The whole container clean-up of close_all takes at most this long.
  static constexpr std::chrono::seconds kContainerStopLimit{10};
  static constexpr std::uint16_t kCols = 80;
  static constexpr std::uint16_t kRows = 24;

  static std::shared_ptr<TerminalRegistry> with_serial_registry(std::shared_ptr<SerialRegistry> serial_registry);
  TerminalRegistry(Private, std::shared_ptr<SerialRegistry> serial_registry);

  // Serial: the path's shared monitor (one more holder; the rate when
  // given), labelled serial_display_name(path). Ssh, target "vm" (host,
  // port and user ignored): ssh into the VM, label "lunaric-vm", no kept
  // command. Ssh, another target with a non-blank host: ssh to the host,
  // label "user@host" or "host" (trimmed), the command kept. Throws
  // OpenError: "unsupported ssh target {} (only "vm" is supported)" for
  // another target without a host, the SshError's text, "spawn failed: {}".
  rt::Task<Opened> open(OpenRequest request, std::filesystem::path vm_dir);
  // A PTY session of kind command running `command` (kept for reconnect).
  // Throws OpenError "spawn failed: {}".
  rt::Task<Opened> open_command(std::string label, PtyCommand command);
  // The same, with a teardown: closing also stops the run containers.
  rt::Task<Opened> open_command_with_teardown(std::string label, PtyCommand command,
                                              std::optional<Teardown> teardown);

  // A copy of the session's handle, or nothing.
  rt::Task<std::optional<Session>> get(SessionId id);

  // Removes and closes the session: a serial session releases the monitor
  // it holds (only that one: a newer monitor registered under the same path
  // by someone else stays), a PTY session is closed (Session::close). An
  // unknown id does nothing.
  rt::Task<void> close(SessionId id);

  // Serial: puts the session's monitor back in the serial monitor registry
  // and restarts its device; the same session. PTY still running: the same
  // session. PTY finished: a new child from the kept command (the VM's
  // command rebuilt, the port file read again) under the same id, label
  // and kind. Throws OpenError: "no session {}" and "{} was reopened by
  // another surface; close this tab and open the device again" (the path;
  // both of kind Other), the SshError's text, "spawn failed: {}" with
  // the PTY's text, and "session {} was closed or
  // reconnected again during reconnect" when the entry changed meanwhile
  // (the new child is then closed).
  rt::Task<Session> reconnect(SessionId id, std::filesystem::path vm_dir);

  // Empties the table, releases every serial session's monitor, closes
  // every PTY session (as close does) and, when a session with a teardown
  // was still running, stops the run containers once per distinct engine
  // socket, waiting for that at most kContainerStopLimit in all. The table
  // stays usable.
  rt::Task<void> close_all();

  // How many sessions are open (for diagnostics and tests).
  std::size_t size() const;

 private:
  // The table's locked sections.
  SessionId insert(const Session& session);
  std::optional<Session> find(const SessionId& id) const;
  std::optional<Session> take(const SessionId& id);
  std::optional<Session> replace_pty(const SessionId& id, const TerminalPty& old, const TerminalPty& fresh);
  std::unordered_map<SessionId, Session> drain();

  rt::Task<Opened> register_session(Session session);
  rt::Task<void> release_monitor(Session::Monitor monitor);

  std::shared_ptr<SerialRegistry> serial_registry_;
  mutable std::mutex mu_;  // guards sessions_ only, never held across a wait
  std::unordered_map<SessionId, Session> sessions_;
};

}  // namespace core::terminal_session
