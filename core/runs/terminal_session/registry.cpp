/*
 * Keeps the open terminal sessions in a map by id and opens, finds, reconnects and closes them. An
 * open request becomes either a serial monitor obtained from the serial registry or a child on a
 * PTY, is wrapped in a Session and then inserted. The mutex guards the map only and is held inside
 * the short synchronous helpers, not across a co_await. Coroutines therefore work on copied or
 * removed sessions, and reconnect must check that its entry is unchanged before writing back.
 */
#include "core/runs/terminal_session/registry.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"
#include "core/runs/provision_pty/provision_pty.hpp"
#include "core/runs/terminal_session/ssh.hpp"

namespace core::terminal_session {

namespace registry {

// The longer prefix has to be tested first: "/dev/tty.usb1" gives "usb1", while "/dev/ttyUSB0"
// gives "ttyUSB0". Other paths come back unchanged.
std::string serial_display_name(std::string_view path) {
  if (path.starts_with("/dev/tty.")) return std::string(path.substr(9));
  if (path.starts_with("/dev/")) return std::string(path.substr(5));
  return std::string(path);
}

}  // namespace registry

namespace {

// Rethrows a PTY failure as an OpenError with the same text, so open and reconnect report it as
// their own error type.
TerminalPty spawn_pty(const PtyCommand& command) {
  try {
    return TerminalPty::spawn(command, TerminalRegistry::kCols, TerminalRegistry::kRows);
  } catch (const pty::PtyError& e) {
    throw OpenError::spawn(e.what());
  }
}

PtyCommand vm_command(const std::filesystem::path& vm_dir) {
  try {
    return ssh::build_vm_ssh_command(vm_dir);
  } catch (const SshError& e) {
    throw OpenError::ssh(e);
  }
}

// A PTY session from an ssh request.
Session open_ssh(const SshOpenRequest& request, const std::filesystem::path& vm_dir) {
  if (request.target == "vm") {
    auto pty = spawn_pty(vm_command(vm_dir));
    // Stores no command. reconnect takes a missing command as the sign to build the VM command
    // afresh from vm_dir.
    return Session::new_pty("lunaric-vm", SessionKind::Ssh, std::nullopt, std::nullopt, std::move(pty));
  }
  const std::string_view host = request.host ? text::trim_white_space(*request.host) : std::string_view();
  // A host of white space only is empty after trimming and is refused like a missing one.
  if (host.empty()) throw OpenError::unsupported_ssh_target(request.target);
  const std::string_view user = request.user ? text::trim_white_space(*request.user) : std::string_view();
  PtyCommand command;
  try {
    command = ssh::build_host_ssh_command(host, request.port.value_or(22), user);
  } catch (const SshError& e) {
    throw OpenError::ssh(e);
  }
  std::string label = user.empty() ? std::string(host) : fmt::format("{}@{}", user, host);
  // spawn_pty reads the command before it is moved into the session, which keeps it for reconnect.
  auto pty = spawn_pty(command);
  return Session::new_pty(std::move(label), SessionKind::Ssh, std::move(command), std::nullopt, std::move(pty));
}

// Every socket's containers, one engine socket after the other.
rt::Task<void> stop_containers(std::vector<std::optional<std::string>> sockets) {
  // The list is taken by value so that it lives in the coroutine itself and does not depend on the
  // caller's variables.
  for (auto& socket : sockets) co_await provision_pty::stop_lunaric_containers(std::move(socket));
}

}  // namespace

std::shared_ptr<TerminalRegistry> TerminalRegistry::with_serial_registry(
    std::shared_ptr<SerialRegistry> serial_registry) {
  return std::make_shared<TerminalRegistry>(Private{}, std::move(serial_registry));
}

TerminalRegistry::TerminalRegistry(Private, std::shared_ptr<SerialRegistry> serial_registry)
    : serial_registry_(std::move(serial_registry)) {}

std::size_t TerminalRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Draws a new id until one is free, since emplace would silently keep the old session under a
// duplicate. The check and the insertion share one lock, so no other thread can take the id in
// between.
SessionId TerminalRegistry::insert(const Session& session) {
  auto id = SessionId::create();
  std::lock_guard lock(mu_);
  while (sessions_.contains(id)) id = SessionId::create();
  sessions_.emplace(id, session);
  return id;
}

// Returns a copy, so the caller can await on the session after the lock is released.
std::optional<Session> TerminalRegistry::find(const SessionId& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Finds and removes in one locked step: of two concurrent closes, only one receives the session.
std::optional<Session> TerminalRegistry::take(const SessionId& id) {
  std::lock_guard lock(mu_);
  auto node = sessions_.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<Session> TerminalRegistry::replace_pty(const SessionId& id, const TerminalPty& old,
                                                     const TerminalPty& fresh) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // Comparing the PTY as well as the id detects a reconnect that finished meanwhile; the id alone
  // would still match.
  if (it == sessions_.end() || !it->second.pty() || !it->second.pty()->same_as(old)) return std::nullopt;
  it->second = it->second.with_pty(fresh);
  return it->second;
}

std::unordered_map<SessionId, Session> TerminalRegistry::drain() {
  std::unordered_map<SessionId, Session> out;
  std::lock_guard lock(mu_);
  // The swap empties the map at once, so the slow closing can run without the lock.
  out.swap(sessions_);
  return out;
}

rt::Task<TerminalRegistry::Opened> TerminalRegistry::register_session(Session session) {
  // insert copies the session into the map, so it has to run before the move into the result.
  const auto id = insert(session);
  co_return Opened{id, std::move(session)};
}

rt::Task<TerminalRegistry::Opened> TerminalRegistry::open(OpenRequest request, std::filesystem::path vm_dir) {
  if (auto* serial = std::get_if<SerialOpenRequest>(&request.value)) {
    auto monitor = co_await serial_registry_->open(serial->path, serial->baud);
    auto session = Session::new_serial(std::move(monitor), registry::serial_display_name(serial->path));
    co_return co_await register_session(std::move(session));
  }
  auto session = open_ssh(std::get<SshOpenRequest>(request.value), vm_dir);
  co_return co_await register_session(std::move(session));
}

rt::Task<TerminalRegistry::Opened> TerminalRegistry::open_command(std::string label, PtyCommand command) {
  co_return co_await open_command_with_teardown(std::move(label), std::move(command), std::nullopt);
}

rt::Task<TerminalRegistry::Opened> TerminalRegistry::open_command_with_teardown(std::string label,
                                                                                PtyCommand command,
                                                                                std::optional<Teardown> teardown) {
  auto pty = spawn_pty(command);
  auto session =
      Session::new_pty(std::move(label), SessionKind::Command, std::move(command), std::move(teardown), std::move(pty));
  co_return co_await register_session(std::move(session));
}

rt::Task<std::optional<Session>> TerminalRegistry::get(SessionId id) { co_return find(id); }

rt::Task<void> TerminalRegistry::release_monitor(Session::Monitor monitor) {
  auto path = co_await monitor->path();
  co_await serial_registry_->release_if(std::move(path), std::move(monitor));
}

rt::Task<void> TerminalRegistry::close(SessionId id) {
  // The entry leaves the map before the first co_await. A repeated close then finds nothing and
  // returns, and a reconnect under way fails in replace_pty.
  auto session = take(id);
  if (!session) co_return;
  auto monitor = session->monitor();
  if (monitor) co_await release_monitor(std::move(monitor));
  co_await session->close();
}

rt::Task<Session> TerminalRegistry::reconnect(SessionId id, std::filesystem::path vm_dir) {
  auto found = find(id);
  if (!found) throw OpenError::other(fmt::format("no session {}", id));
  Session session = std::move(*found);

  auto monitor = session.monitor();
  if (monitor) {
    auto path = co_await monitor->path();
    // Readopting comes before the device is switched: if it is refused, the monitor is left alone
    // and the caller gets an error.
    const bool adopted = co_await serial_registry_->readopt(path, monitor);
    if (!adopted)
      throw OpenError::other(
          fmt::format("{} was reopened by another surface; close this tab and open the device again", path));
    co_await monitor->switch_device(path);
    co_return session;
  }

  const TerminalPty old = *session.pty();
  // A child that is still running is kept, and the session returns unchanged; only a Closed PTY is
  // replaced.
  if (!old.is_finished()) co_return session;

  auto command = session.command();
  auto fresh = spawn_pty(command ? *command : vm_command(vm_dir));
  // Only the entry that still holds the very PTY found above is replaced:
  // a close or another reconnect meanwhile wins.
  auto replaced = replace_pty(id, old, fresh);
  // Without a replacement the fresh child belongs to no entry and no later close could reach it,
  // so it is closed before the error is thrown.
  if (replaced) co_return std::move(*replaced);
  (void)co_await fresh.close_with(false);
  throw OpenError::other(fmt::format("session {} was closed or reconnected again during reconnect", id));
}

rt::Task<void> TerminalRegistry::close_all() {
  auto drained = drain();
  // A set, so sessions sharing a socket lead to one stop: no socket, no socket and "a" give two
  // entries. An absent socket is a key of its own.
  std::set<std::optional<std::string>> sockets;
  for (auto& entry : drained) {
    Session& session = entry.second;
    auto monitor = session.monitor();
    if (monitor) {
      co_await release_monitor(std::move(monitor));
      continue;
    }
    const auto teardown = session.teardown();
    // A session whose child has already ended adds no socket.
    if (teardown && !session.pty()->is_finished()) sockets.insert(teardown->container_socket);
    co_await session.close();
  }
  if (sockets.empty()) co_return;
  auto stopping = stop_containers({sockets.begin(), sockets.end()});
  // Waits at most kContainerStopLimit, so slow containers cannot hold up the caller for longer; a
  // false result only leads to a log entry.
  const bool finished = co_await rt::with_timeout(kContainerStopLimit, std::move(stopping));
  if (!finished)
    log("terminal", "stopping the run containers took longer than {} s; left to finish on their own",
        kContainerStopLimit.count());
}

}  // namespace core::terminal_session
