// The PTY backend of a terminal session: one child program on a
// pseudo-terminal (a local shell, ssh, a QEMU session), its state as a
// SessionState and its output as TerminalBytes. A TerminalPty is a shared
// handle: copies refer to the same child and channels, and same_as() tells
// whether two handles refer to the very same one.
//
//   auto pty = TerminalPty::spawn(cmd, 80, 24);    // throws pty::PtyError ("openpty: ...", "spawn: ...")
//   auto out = pty.subscribe_output();             // the first subscriber starts the reader
//   co_await pty.write("ls\n");
//   co_await pty.close_with(false);                // SIGTERM now, SIGKILL 3 s later if still running
//
// States: Connecting at spawn; Connected at the first output read (the
// reader starts with the first output subscriber, so a session nobody
// watches stays Connecting); Closing once close_with has begun; Closed with
// the exit code (1 after a signal, none when the status was unreadable)
// when the child has ended, which is final.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/runs/pty/pty_core.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/runs/terminal_session/types.hpp"

namespace core::pty {

template <>
struct PtyState<terminal_session::SessionState> {
  static terminal_session::SessionState exited(std::optional<int> code) {
    return terminal_session::SessionState::closed(code);
  }
  static bool on_first_output(terminal_session::SessionState& s) {
    if (!std::holds_alternative<terminal_session::SessionState::Connecting>(s.value)) return false;
    s = terminal_session::SessionState::connected();
    return true;
  }
  static bool is_finished(const terminal_session::SessionState& s) { return s.is_closed(); }
};

}  // namespace core::pty

namespace core::terminal_session {

class TerminalPty {
 public:
  using Core = pty::PtyCore<SessionState, TerminalBytes>;

  // How long a closed child may take to end before SIGKILL.
  static constexpr std::chrono::seconds kKillAfter{3};

  // Starts `command` on a new PTY of cols x rows: argv is the program then
  // the args, the environment the application's with the command's env over
  // it, the working directory the command's (else the home directory). The
  // reader waits for the first output subscriber. Throws pty::PtyError.
  static TerminalPty spawn(const PtyCommand& command, std::uint16_t cols, std::uint16_t rows);

  // Whether the state is Closed.
  bool is_finished() const { return state().is_closed(); }

  // Begins closing: Closing unless already Closing or Closed (then false and
  // nothing is sent). With the child still known, SIGINT (`interrupt`) or
  // SIGTERM to its process group, and a timer that sends SIGKILL to the
  // group when the state is not Closed 3 s later; true. Without a child
  // (already reaped) false, the state staying Closing until the end is
  // published. Returns without waiting for the child.
  rt::Task<bool> close_with(bool interrupt);

  // All bytes written: true; false once the child has ended or on an error.
  rt::Task<bool> write(std::string bytes) { return core_->write(std::move(bytes)); }
  // Sets the window size; ignored once the child has ended.
  void resize(std::uint16_t cols, std::uint16_t rows) { core_->resize(cols, rows); }

  SessionState state() const { return core_->state(); }
  rt::Watch<SessionState>::Receiver subscribe_state() { return core_->subscribe_state(); }
  // Subscribes, then starts the reader if it waits.
  rt::Broadcast<TerminalBytes>::Receiver subscribe_output() { return core_->subscribe_output(); }

  // The child's process id; 0 once reaped.
  std::uint32_t pid() const { return core_->pid(); }

  // True when both handles refer to the same child.
  bool same_as(const TerminalPty& other) const { return core_ == other.core_; }

 private:
  explicit TerminalPty(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace core::terminal_session
