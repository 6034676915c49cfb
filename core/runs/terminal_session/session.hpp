// One terminal session, the handle a tab of the terminal workspace works
// through: a child on a PTY (a local shell, ssh, a QEMU session) or a relay
// over a shared serial monitor. Handles are cheap copies of one session:
// every copy reaches the same backend.
//
//   auto s = Session::new_pty("bash", SessionKind::Command, cmd, std::nullopt, TerminalPty::spawn(cmd, 80, 24));
//   auto s = Session::new_serial(monitor, "ttyUSB0");   // mirrors the monitor
//   auto out = s.subscribe_output();
//   co_await s.write("ls\n");
//   co_await s.close();                                 // PTY: SIGTERM (SIGINT + container stop with a teardown)
//
// A serial relay session has its own output (1,024 chunks, every chunk of
// the monitor as it came) and its own state (the monitor's, mapped:
// waiting for replug shows as connecting, an error as failed). Its two relay
// tasks run until the last copy of the session is gone; they never touch
// the monitor's entry in the serial monitor registry, which the terminal
// registry releases.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/task_handle.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/devices/serial_monitor/serial_monitor.hpp"
#include "core/runs/terminal_session/pty.hpp"
#include "core/runs/terminal_session/types.hpp"

namespace core::terminal_session {

// A QEMU session's extra step at close: the product CLI's run containers
// are stopped too, through the engine at `container_socket` when given.
struct Teardown {
  std::optional<std::string> container_socket;
  bool operator==(const Teardown&) const = default;
};

// The serial state as a session shows it.
SessionState session_state_of(const serial_monitor::SerialState& state);

// Holds a serial relay session's two tasks; aborts both when it goes.
class SerialRelayGuard {
 public:
  SerialRelayGuard(rt::TaskHandle output, rt::TaskHandle state)
      : output_(std::move(output)), state_(std::move(state)) {}
  ~SerialRelayGuard() {
    output_.abort();
    state_.abort();
  }
  SerialRelayGuard(const SerialRelayGuard&) = delete;
  SerialRelayGuard& operator=(const SerialRelayGuard&) = delete;

  bool finished() const { return output_.is_finished() && state_.is_finished(); }

 private:
  rt::TaskHandle output_;
  rt::TaskHandle state_;
};

class Session {
 public:
  using Monitor = std::shared_ptr<serial_monitor::SerialMonitor>;

  static constexpr std::size_t kSerialOutputCapacity = 1024;
  // How long after the signal a teardown stops the run containers.
  static constexpr std::chrono::milliseconds kTeardownDelay{500};

  // A relay over `monitor`, labelled `label`. Never fails.
  static Session new_serial(Monitor monitor, std::string label);
  // A PTY session: `command` is what reconnect respawns (none: rebuilt each
  // time), `teardown` what closing adds.
  static Session new_pty(std::string label, SessionKind kind, std::optional<PtyCommand> command,
                         std::optional<Teardown> teardown, TerminalPty pty);

  std::string label() const;
  // Serial for a relay, else the kind it was made with.
  SessionKind kind() const;
  SessionState state() const;
  rt::Watch<SessionState>::Receiver subscribe_state();
  // PTY: subscribes, then starts the PTY's reader if it waits.
  rt::Broadcast<TerminalBytes>::Receiver subscribe_output();
  // True when every byte was written (PTY: false once the child has ended;
  // serial: false without an open device).
  rt::Task<bool> write(std::string bytes);
  // PTY only; a failure is ignored.
  void resize(std::uint16_t cols, std::uint16_t rows);

  // Serial: nothing (the registry releases the monitor). PTY without a
  // teardown: close_with(false). PTY with a teardown: close_with(true) and,
  // when that sent the signal, stop_lunaric_containers 500 ms later. Does
  // not wait for the child.
  rt::Task<void> close();

  bool is_serial() const;
  // The PTY backend, or null for a relay.
  const TerminalPty* pty() const;
  // The relay's monitor, or null for a PTY session.
  Monitor monitor() const;
  // What a PTY session respawns from, and its teardown (none for a relay).
  std::optional<PtyCommand> command() const;
  std::optional<Teardown> teardown() const;
  // The same PTY session (label, kind, command, teardown) on another PTY.
  Session with_pty(TerminalPty pty) const;

 private:
  struct PtyBackend {
    SessionKind kind;
    std::optional<PtyCommand> command;
    std::optional<Teardown> teardown;
    TerminalPty pty;
  };
  struct SerialBackend {
    Monitor monitor;
    rt::Broadcast<TerminalBytes>::Sender output;
    std::shared_ptr<rt::Watch<SessionState>> state;
    std::shared_ptr<SerialRelayGuard> guard;
  };
  Session(std::string label, std::variant<PtyBackend, SerialBackend> backend)
      : label_(std::move(label)), backend_(std::move(backend)) {}

  std::string label_;
  std::variant<PtyBackend, SerialBackend> backend_;
};

}  // namespace core::terminal_session
