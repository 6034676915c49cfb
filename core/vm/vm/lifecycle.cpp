// The operations that change the VM: start and stop through the product CLI,
// hibernate and wake over QEMU's machine protocol, restart, the confirmed
// stop and the runner of one CLI command.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/vm/qemu/qmp.hpp"
#include "core/vm/vm/host_probes.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "core/vm/vm/vm_cli.hpp"

namespace core::vm {

using models::LogLevel;
using models::VmState;

namespace {

// The two states in which run_cli_command turns a failure into the Error state, and in which
// stop_and_confirm_exit refuses to begin.
bool in_transition(const VmState& s) { return s.is<VmState::Starting>() || s.is<VmState::Stopping>(); }

// Starting counts as live although it carries no pid, so a stop issued then still moves the state
// to Stopping.
bool is_live(const VmState& s) {
  return s.is<VmState::Starting>() || s.is<VmState::Running>() || s.is<VmState::Paused>();
}

// Only Running and Paused carry a pid; for the other states the callers fall back to the pid file.
std::optional<std::int32_t> state_pid(const VmState& s) {
  if (auto r = s.get_if<VmState::Running>()) return r->pid;
  if (auto p = s.get_if<VmState::Paused>()) return p->pid;
  return std::nullopt;
}

// Awaits `op` and gives the text of the `E` it ended with, or nothing when it
// succeeded.
//
// A coroutine may not co_await inside a catch handler (the language forbids
// it, and g++ rejects it), so an operation that has to act on an awaited
// call's error first leaves the handler with the error's text and acts after
// it. This is that detour, in one place.
template <typename E, typename T>
rt::Task<std::optional<std::string>> error_text_of(rt::Task<T> op) {
  // Catches E alone, so an exception of another type still reaches the caller; the operation's own
  // result is dropped.
  try {
    co_await std::move(op);
  } catch (const E& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

}  // namespace

// --- Public operations ---------------------------------------------------------

rt::Task<void> VmSupervisor::start() {
  // The guard lives in the coroutine's frame and so holds the lock until the whole operation has
  // ended. Code that already holds the lock calls the _locked form instead, as restart does.
  auto guard = co_await lifecycle_lock_.lock();
  co_await start_locked(guard);
}

rt::Task<void> VmSupervisor::stop() {
  auto guard = co_await lifecycle_lock_.lock();
  co_await stop_locked(guard);
}

rt::Task<void> VmSupervisor::wake() {
  auto guard = co_await lifecycle_lock_.lock();
  co_await wake_locked(guard);
}

rt::Task<void> VmSupervisor::pause() {
  auto guard = co_await lifecycle_lock_.lock();
  // Read only once the lock is held, so a pause that waited for a start judges the state the start
  // left behind.
  auto state = current_state();
  if (!state.is<VmState::Running>()) throw VmError("VM is not running");
  if (auto failure = co_await error_text_of<qemu::QmpError>(qemu::qmp_send_oneshot(paths_.qmp_socket(), "stop")))
    throw VmError(std::move(*failure));
  log(LogLevel::Info, "Hibernating VM via QMP stop (user-requested)");
  // Nothing here sets Paused directly; that is left to the reconcile, which is not reached when
  // the QMP command fails.
  co_await reconcile_once();
}

rt::Task<void> VmSupervisor::restart() {
  // One guard covers both halves, so no other operation that takes this lock can get in between
  // the stop and the start.
  auto guard = co_await lifecycle_lock_.lock();
  log(LogLevel::Info, "Restarting VM…");
  co_await stop_and_confirm_exit(guard, "restart");
  co_await start_locked(guard);
  // start_locked swallows a failed command and returns normally, so the state is the only place
  // where the failure can be seen.
  const auto state = current_state();
  if (auto error = state.get_if<VmState::Error>())
    throw VmError(fmt::format("VM failed to start after restart: {}", error->message));
}

// --- Building blocks -------------------------------------------------------------

rt::Task<VmSupervisor::LifecycleGuard> VmSupervisor::lock_for_destructive_op(std::string label, rt::Duration limit) {
  // An empty result means that the limit passed first; fail then ends the call, so the dereference
  // below always has a guard.
  auto guard = co_await rt::with_timeout(limit, lifecycle_lock_.lock());
  if (!guard) fail(fmt::format("another VM lifecycle operation is still running — {} not started", label));
  co_return std::move(*guard);
}

void VmSupervisor::require_lifecycle_lock(const LifecycleGuard& guard) const {
  // A logic_error rather than a VmError, so that the handlers for ordinary VM failures do not
  // swallow a programming mistake.
  if (!lifecycle_lock_.held_by(guard)) throw std::logic_error("VM lifecycle operation without the lifecycle lock");
}

// The first source that names a directory wins: the override, the environment, then the settings
// file. It is looked up anew for each start command, so a change takes effect at the next one.
rt::Task<std::optional<std::string>> VmSupervisor::choose_vm_source() {
  {
    // The inner block releases this lock before the environment and the file are read.
    auto guard = co_await source_override_lock_.lock();
    if (source_override_) co_return source_override_->string();
  }
  // An empty LUNARIC_VM_DIR names no directory: `--vm-source ""` would.
  if (const char* from_env = std::getenv("LUNARIC_VM_DIR"); from_env && *from_env) co_return std::string(from_env);
  if (auto content = file::read_file(paths_.artifact_dir_file(), file::kSettingsFileMax);
      content && text::is_utf8(*content)) {
    auto dir = text::trim_white_space(*content);
    if (!dir.empty()) co_return std::string(dir);
  }
  co_return std::nullopt;
}

// Reports through the state and the log instead of exceptions: a refused start, a failed command
// and a failed wake all return normally. Callers that need the result must look at the state
// afterwards.
rt::Task<void> VmSupervisor::start_locked(LifecycleGuard& guard) {
  require_lifecycle_lock(guard);
  auto state = current_state();
  if (state.is<VmState::Stopped>() || state.is<VmState::Error>()) {
    // Refuses before any command runs. The Error state set here admits another start, which
    // repeats this check, so the block lifts once the old process has exited.
    if (auto alive = live_unconfirmed(); !alive.empty()) {
      auto text = fmt::format("Cannot start: a previous qemu (pid {}) is still alive", join_pids(alive));
      log(LogLevel::Error, text);
      set_state(VmState::Error{text});
      co_return;
    }
    // Must come before the command, because run_cli_command records a failure in the state only
    // during a transition.
    set_state(VmState::Starting{});
    log(LogLevel::Info, "Starting VM via `lunaric vm start`…");
    std::vector<std::string> args = {"vm", "start"};
    if (auto source = co_await choose_vm_source()) {
      args.emplace_back("--vm-source");
      args.push_back(std::move(*source));
    }
    try {
      co_await run_cli_command(std::move(args), "vm start");
    } catch (const VmError&) {
      // Already in the log and the state.
    }
  } else if (state.is<VmState::Running>()) {
    log(LogLevel::Info, "VM already running; ignoring redundant start");
  } else if (state.is<VmState::Paused>()) {
    log(LogLevel::Info, "VM is hibernated; waking instead of starting");
    if (auto failure = co_await error_text_of<VmError>(wake_locked(guard)))
      log(LogLevel::Warn, fmt::format("Wake failed: {}", *failure));
  } else {
    log(LogLevel::Warn, "VM transition still in flight; ignoring start until it settles");
  }
}

rt::Task<void> VmSupervisor::stop_locked(LifecycleGuard& guard) {
  require_lifecycle_lock(guard);
  auto state = current_state();
  // The pid has to be taken now: Stopping carries none, and after the command the pid file may be
  // gone.
  auto hint = state_pid(state);
  if (!hint) hint = read_live_pid(paths_.pid_file());
  // From Stopped or Error the command still runs, but the state is not moved, so a failure then
  // leaves it as it was.
  if (is_live(state)) set_state(VmState::Stopping{});
  log(LogLevel::Info, "Stopping VM via `lunaric vm stop`…");
  std::vector<std::string> args = {"vm", "stop"};
  try {
    co_await run_cli_command(std::move(args), "vm stop");
  } catch (const VmError&) {
    // Already in the log and the state.
  }
  // Checked whether the command succeeded or failed; a pid remembered here makes start_locked
  // refuse while that process lives.
  if (hint && pid_alive(*hint)) remember_unconfirmed(*hint);
}

rt::Task<void> VmSupervisor::wake_locked(LifecycleGuard& guard) {
  require_lifecycle_lock(guard);
  if (!current_state().is<VmState::Paused>()) throw VmError("VM is not hibernated");
  if (auto failure = co_await error_text_of<qemu::QmpError>(qemu::qmp_cont(paths_.qmp_socket())))
    throw VmError(std::move(*failure));
  log(LogLevel::Info, "Waking hibernated VM via QMP cont");
  co_await reconcile_once();
}

// Returns normally only when the state has settled and none of the known QEMU processes is alive;
// otherwise it throws, so the caller's work on the VM must come after it. A VM that is already
// stopped gets no stop command, only the check for survivors.
rt::Task<void> VmSupervisor::stop_and_confirm_exit(LifecycleGuard& guard, std::string label) {
  require_lifecycle_lock(guard);
  auto state = current_state();
  if (in_transition(state)) fail(fmt::format("VM transition already in progress — retry {} once it settles", label));
  auto hint = state_pid(state);
  if (!hint) hint = read_live_pid(paths_.pid_file());

  if (is_live(state)) {
    log(LogLevel::Info, fmt::format("Stopping VM for {}…", label));
    co_await stop_locked(guard);
    // The clock starts after the stop command has returned, so the command's own run time does not
    // count against the limit.
    auto deadline = std::chrono::steady_clock::now() + kStopConfirmLimit;
    // A stop command that reports success while QEMU lives can leave the state at Running. The
    // loop only reads the state, so a reconcile elsewhere has to move it on.
    for (;;) {
      auto now_state = current_state();
      if (now_state.is<VmState::Stopped>() || now_state.is<VmState::Error>()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        if (hint && pid_alive(*hint)) remember_unconfirmed(*hint);
        fail(fmt::format("Timed out waiting for the VM to stop — aborting {}", label));
      }
      co_await rt::sleep_for(kStopConfirmPoll);
    }
  }

  // The loop also ends on Error, so a settled state proves nothing about the process. This list
  // can hold survivors of earlier stops too; the pid from before the stop is added only if absent,
  // so that the message names it once.
  auto alive = live_unconfirmed();
  if (hint && pid_alive(*hint) && std::find(alive.begin(), alive.end(), *hint) == alive.end()) {
    remember_unconfirmed(*hint);
    alive.push_back(*hint);
  }
  if (!alive.empty())
    fail(fmt::format("qemu (pid {}) is still alive after stop — aborting {}", join_pids(alive), label));
}

// Returns only on success and throws in the other cases; for callers that swallow the exception,
// the log and the state carry the reason.
rt::Task<void> VmSupervisor::run_cli_command(std::vector<std::string> args, std::string label) {
  auto outcome = co_await run_vm_cli(cli_, std::move(args), kCliCommandLimit);
  // During Starting or Stopping a failure becomes the state; otherwise the
  // state is left alone.
  auto settle_as_error = [this](std::string message) {
    auto state = current_state();
    if (in_transition(state)) set_state_if(state, VmState::Error{std::move(message)});
  };

  if (auto not_started = outcome.get_if<VmCliOutcome::NotStarted>()) {
    auto text = fmt::format("preflight: {}", not_started->message);
    log(LogLevel::Error, fmt::format("{}: {}", label, text));
    settle_as_error(text);
    throw VmError(std::move(text));
  }
  if (outcome.get_if<VmCliOutcome::Vanished>()) fail(fmt::format("{}: run id vanished — internal error", label));
  // The command may still be at work, so the state is not turned into Error; while it stays in a
  // transition, start_locked ignores further starts.
  if (outcome.get_if<VmCliOutcome::Unconfirmed>()) {
    auto text = fmt::format("{} did not confirm completion within 10 min — do not start the VM until it finishes", label);
    log(LogLevel::Warn, text);
    throw VmError(std::move(text));
  }
  if (auto succeeded = outcome.get_if<VmCliOutcome::Succeeded>()) {
    auto shown = text::trim_white_space(succeeded->output);
    log(LogLevel::Info, fmt::format("{}: {}", label, shown.empty() ? std::string_view("ok") : shown));
    // Exit code 0 is not taken as proof of a running VM: after a start that left no QEMU behind,
    // the state ends as Stopped.
    converge_from_pidfile_after_cli();
    co_return;
  }

  // Failed is the one outcome left at this point; a new kind of outcome needs its own branch
  // above, or this dereferences null.
  const auto& failed = *outcome.get_if<VmCliOutcome::Failed>();
  auto text = fmt::format("{} failed (exit {}): {}", label, failed.exit_code, failed.tail);
  log(LogLevel::Error, text);
  // The log gets the tail with many lines, the state a single line picked from the full output, so
  // an error line above the tail is still found.
  settle_as_error(extract_banner_line(failed.output, failed.exit_code, label));
  throw VmError(std::move(text));
}

}  // namespace core::vm
