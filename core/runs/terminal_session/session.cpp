/*
 * Puts two kinds of terminal behind one copyable handle. With a PTY backend, calls go straight to
 * the TerminalPty. With a serial backend, two background tasks copy the shared monitor's output
 * and state onto channels that belong to the session, and subscribers read those, while writes go
 * directly to the monitor. Closing signals a PTY child but does nothing for a serial session,
 * whose monitor has to be released by whoever keeps the sessions.
 */
#include "core/runs/terminal_session/session.hpp"

#include "core/runs/provision_pty/provision_pty.hpp"

namespace core::terminal_session {

namespace {

using serial_monitor::SerialBytes;
using serial_monitor::SerialState;

// Every chunk of the monitor, unchanged, onto the session's output; a lag
// skips what was lost; the monitor's output closing ends it.
rt::Task<void> relay_output(rt::Broadcast<SerialBytes>::Receiver rx, rt::Broadcast<TerminalBytes>::Sender tx,
                            rt::StopFlag stop) {
  for (;;) {
    auto r = co_await rx.recv();
    // Checked after each wait, so a chunk that arrives once the relay has been stopped is dropped
    // and not sent on.
    if (rt::stopped(stop)) co_return;
    if (auto* chunk = std::get_if<SerialBytes>(&r)) {
      tx.send(TerminalBytes{chunk->bytes});
    } else if (std::holds_alternative<rt::Closed>(r)) {
      co_return;
    }
  }
}

// The monitor's current state, then every change, mapped onto the session's
// state; the monitor's state channel closing ends it.
rt::Task<void> relay_state(rt::Watch<SerialState>::Receiver rx, std::shared_ptr<rt::Watch<SessionState>> tx,
                           rt::StopFlag stop) {
  // Reading also marks the value as seen, so the loop wakes only for later changes. A change made
  // between new_serial's first reading and this task's start is delivered here.
  tx->send(session_state_of(rx.borrow_and_update()));
  while (auto s = co_await rx.changed()) {
    if (rt::stopped(stop)) co_return;
    tx->send(session_state_of(*s));
  }
}

rt::Task<void> nothing() { co_return; }

// Runs detached after close_pty has returned, so it owns its copy of the socket.
rt::Task<void> teardown_later(std::optional<std::string> socket) {
  co_await rt::sleep_for(Session::kTeardownDelay);
  co_await provision_pty::stop_lunaric_containers(std::move(socket));
}

// SIGINT and the delayed container stop with a teardown, else SIGTERM.
rt::Task<void> close_pty(TerminalPty pty, std::optional<Teardown> teardown) {
  const bool interrupt = teardown.has_value();
  const bool signalled = co_await pty.close_with(interrupt);
  // Spawned and not awaited, so closing does not last as long as the delay. When close_with
  // reports that nothing was signalled, no container stop follows.
  if (signalled && teardown) rt::spawn(teardown_later(teardown->container_socket));
}

}  // namespace

// Waiting for a replug is shown as connecting, and an error keeps its message. Visit has one
// overload per alternative, so a new serial state without one does not compile.
SessionState session_state_of(const SerialState& state) {
  struct Visit {
    SessionState operator()(const SerialState::Disconnected&) const { return SessionState::disconnected(); }
    SessionState operator()(const SerialState::Connecting&) const { return SessionState::connecting(); }
    SessionState operator()(const SerialState::Connected&) const { return SessionState::connected(); }
    SessionState operator()(const SerialState::WaitingForReplug&) const { return SessionState::connecting(); }
    SessionState operator()(const SerialState::Error& e) const { return SessionState::failed(e.message); }
  };
  return std::visit(Visit{}, state.value);
}

Session Session::new_serial(Monitor monitor, std::string label) {
  auto output = rt::Broadcast<TerminalBytes>::channel(kSerialOutputCapacity);
  // Starts from the monitor's present state, so state() is right even before the relay task has
  // run.
  auto state = std::make_shared<rt::Watch<SessionState>>(session_state_of(monitor->state()));

  auto output_stop = rt::make_stop_flag();
  // The subscription is made here, as the argument is evaluated, and not when the task first runs,
  // so output arriving in between is not missed. The task and its coroutine share one stop flag.
  auto output_task = rt::spawn_abortable(relay_output(monitor->subscribe_output(), output, output_stop), output_stop);
  auto state_stop = rt::make_stop_flag();
  auto state_task = rt::spawn_abortable(relay_state(monitor->subscribe_state(), state, state_stop), state_stop);

  // Copies of the session share this guard, which holds both relay tasks; the monitor is moved
  // into the backend only after the subscriptions above have used it.
  auto guard = std::make_shared<SerialRelayGuard>(std::move(output_task), std::move(state_task));
  return Session(std::move(label),
                 SerialBackend{std::move(monitor), std::move(output), std::move(state), std::move(guard)});
}

Session Session::new_pty(std::string label, SessionKind kind, std::optional<PtyCommand> command,
                         std::optional<Teardown> teardown, TerminalPty pty) {
  return Session(std::move(label), PtyBackend{kind, std::move(command), std::move(teardown), std::move(pty)});
}

std::string Session::label() const { return label_; }

SessionKind Session::kind() const {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return p->kind;
  return SessionKind::Serial;
}

SessionState Session::state() const {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return p->pty.state();
  return std::get<SerialBackend>(backend_).state->borrow();
}

rt::Watch<SessionState>::Receiver Session::subscribe_state() {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return p->pty.subscribe_state();
  return std::get<SerialBackend>(backend_).state->subscribe();
}

rt::Broadcast<TerminalBytes>::Receiver Session::subscribe_output() {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return p->pty.subscribe_output();
  return std::get<SerialBackend>(backend_).output.subscribe();
}

rt::Task<bool> Session::write(std::string bytes) {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return p->pty.write(std::move(bytes));
  return std::get<SerialBackend>(backend_).monitor->write(std::move(bytes));
}

// A serial line has no window size, so the call is ignored there.
void Session::resize(std::uint16_t cols, std::uint16_t rows) {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) p->pty.resize(cols, rows);
}

rt::Task<void> Session::close() {
  // On copies: the caller's handle may go before the task runs.
  if (const auto* p = std::get_if<PtyBackend>(&backend_)) return close_pty(p->pty, p->teardown);
  return nothing();
}

bool Session::is_serial() const { return std::holds_alternative<SerialBackend>(backend_); }

// The pointer leads into this handle, so it must not outlive the Session it was taken from.
const TerminalPty* Session::pty() const {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return &p->pty;
  return nullptr;
}

Session::Monitor Session::monitor() const {
  if (auto* s = std::get_if<SerialBackend>(&backend_)) return s->monitor;
  return nullptr;
}

// Empty for a serial session, but also for a PTY session that was opened without a kept command,
// such as the VM's.
std::optional<PtyCommand> Session::command() const {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return p->command;
  return std::nullopt;
}

std::optional<Teardown> Session::teardown() const {
  if (auto* p = std::get_if<PtyBackend>(&backend_)) return p->teardown;
  return std::nullopt;
}

// Builds a separate session and leaves this one with its old child. It needs a PTY backend: on a
// serial session std::get throws std::bad_variant_access.
Session Session::with_pty(TerminalPty pty) const {
  const auto& p = std::get<PtyBackend>(backend_);
  return new_pty(label_, p.kind, p.command, p.teardown, std::move(pty));
}

}  // namespace core::terminal_session
