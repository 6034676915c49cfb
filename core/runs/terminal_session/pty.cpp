#include "core/runs/terminal_session/pty.hpp"

#include <signal.h>
#include <sys/types.h>

namespace core::terminal_session {

namespace {

// True once the state is Closed; false when the channel closes first.
rt::Task<bool> until_closed(rt::Watch<SessionState>::Receiver rx) {
  if (rx.borrow_and_update().is_closed()) co_return true;
  while (auto s = co_await rx.changed())
    if (s->is_closed()) co_return true;
  co_return false;
}

// Sends SIGKILL to the group of `pid` unless the child ends (or its state
// channel goes) within kKillAfter. Holds the core until then, so its pid
// tells whether the child has been reaped meanwhile.
rt::Task<void> kill_if_still_running(std::shared_ptr<TerminalPty::Core> core, std::uint32_t pid) {
  auto waiting = until_closed(core->subscribe_state());
  auto ended = co_await rt::with_timeout(TerminalPty::kKillAfter, std::move(waiting));
  if (ended) co_return;  // Closed, or the channel closed: nothing more to send
  // The pid turns 0 before Closed is published: a reaped child's group id
  // is never signalled.
  if (core->pid() == 0) co_return;
  (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace

TerminalPty TerminalPty::spawn(const PtyCommand& command, std::uint16_t cols, std::uint16_t rows) {
  return TerminalPty(std::make_shared<Core>(Core::spawn(command, cols, rows, SessionState::connecting(), {}, true)));
}

rt::Task<bool> TerminalPty::close_with(bool interrupt) {
  if (!core_->begin_closing(SessionState::closing())) co_return false;
  const std::uint32_t pid = core_->pid();
  if (pid == 0) co_return false;
  (void)::kill(-static_cast<pid_t>(pid), interrupt ? SIGINT : SIGTERM);
  rt::spawn(kill_if_still_running(core_, pid));
  co_return true;
}

}  // namespace core::terminal_session
