/*
 * Keeps one observable VM state in step with qemu.pid and with QEMU's answer on whether it is
 * paused. Creation adopts a live QEMU; after that the reconciler loop rereads the pid file on a
 * timer and corrects the state. Outside work takes the lifecycle lock, is admitted, and reports
 * back through the notify, converge and survivor functions. The reconciler runs without that lock,
 * so its changes go through set_state_if, which gives up once the state has moved on. Pids that
 * outlived a stop sit in a list under its own mutex and block admission until they die.
 */
#include "core/vm/vm/supervisor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/vm/qemu/qmp.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"
#include "core/vm/vm/host_probes.hpp"

namespace core::vm {

using models::LogLevel;
using models::VmState;

std::string join_pids(const std::vector<std::int32_t>& pids) {
  std::string out;
  for (auto pid : pids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(pid);
  }
  return out;
}

std::shared_ptr<VmSupervisor> VmSupervisor::create(std::shared_ptr<cli::CliRunner> cli, StatePaths paths) {
  auto self = std::make_shared<VmSupervisor>(Private{}, std::move(cli), std::move(paths));
  // Done before the pointer is handed out, so a caller does not first see Stopped while qemu.pid
  // names a live process.
  if (auto pid = read_live_pid(self->paths_.pid_file())) {
    self->set_state(self->running_from_pidfile(*pid));
    self->log(LogLevel::Info, fmt::format("Reconciler (initial): adopting qemu pid={}", *pid));
  }
  return self;
}

VmSupervisor::VmSupervisor(Private, std::shared_ptr<cli::CliRunner> cli, StatePaths paths)
    : paths_(std::move(paths)),
      cli_(std::move(cli)),
      state_(VmState::Stopped{}),
      log_(rt::Broadcast<models::LoggedEvent>::channel(kLogCapacity)) {}

VmState VmSupervisor::current_state() const { return state_.borrow(); }

void VmSupervisor::set_state(VmState state) { state_.send(std::move(state)); }

bool VmSupervisor::set_state_if(const VmState& expected, VmState next) {
  // Comparison and replacement happen in one callback on the watched value. The result tells the
  // caller whether its change took effect, which is why log lines about a change depend on it.
  return state_.send_if_modified([&](VmState& value) {
    if (value != expected) return false;
    value = std::move(next);
    return true;
  });
}

VmSupervisor::StateReceiver VmSupervisor::subscribe() const { return state_.subscribe(); }

VmSupervisor::LogReceiver VmSupervisor::subscribe_log() const { return log_.subscribe(); }

void VmSupervisor::log(LogLevel level, std::string_view text) {
  log_.send(models::LoggedEvent{
      .id = uuid::new_v4(),
      .timestamp = time::now(),
      .category = models::LogCategory::Vm,
      .level = level,
      .message = std::string(text),
      .ephemeral = false,
  });
}

void VmSupervisor::fail(std::string text) {
  // Logged before the throw, because the text is moved into the exception.
  log(LogLevel::Error, text);
  throw VmError(std::move(text));
}

VmState VmSupervisor::running_from_pidfile(std::int32_t pid) const {
  // Taking the pid file's time lets an adopted QEMU keep its earlier start time instead of the
  // moment of adoption.
  return VmState::Running{.pid = pid, .started_at = pidfile_mtime_or_now(paths_.pid_file())};
}

// --- Unconfirmed pids ------------------------------------------------------

std::vector<std::int32_t> VmSupervisor::live_unconfirmed() {
  std::lock_guard lock(unconfirmed_mu_);
  // Pruning on each call means a survivor stops blocking work as soon as it has died, with no
  // separate cleanup. The caller gets a copy and can use it without the mutex.
  std::erase_if(unconfirmed_, [](std::int32_t pid) { return !pid_alive(pid); });
  return unconfirmed_;
}

void VmSupervisor::remember_unconfirmed(std::int32_t pid) {
  std::lock_guard lock(unconfirmed_mu_);
  if (std::find(unconfirmed_.begin(), unconfirmed_.end(), pid) == unconfirmed_.end()) unconfirmed_.push_back(pid);
}

// --- Outside lifecycle work --------------------------------------------------

std::optional<std::int32_t> VmSupervisor::live_qemu_pid_hint() const {
  // The pid file wins over the state, which can lag behind it. A pid taken from the state is not
  // checked for life here, hence a hint.
  if (auto pid = read_live_pid(paths_.pid_file())) return pid;
  auto state = current_state();
  if (auto r = state.get_if<VmState::Running>()) return r->pid;
  if (auto p = state.get_if<VmState::Paused>()) return p->pid;
  return std::nullopt;
}

std::optional<std::string> VmSupervisor::check_external_lifecycle_admission(std::string_view label) {
  auto state = current_state();
  std::string refusal;
  if (state.is<VmState::Starting>() || state.is<VmState::Stopping>()) {
    refusal = fmt::format("VM transition already in progress — retry {} once it settles", label);
  } else if (auto alive = live_unconfirmed(); !alive.empty()) {
    // With survivors 41 and 57 the text reads "a previous qemu (pid 41, 57) is still alive".
    refusal = fmt::format("a previous qemu (pid {}) is still alive — aborting {}", join_pids(alive), label);
  } else {
    return std::nullopt;
  }
  log(LogLevel::Error, refusal);
  return refusal;
}

rt::Task<VmSupervisor::LifecycleGuard> VmSupervisor::begin_external_lifecycle_op(std::string label) {
  auto guard = co_await lifecycle_lock_.lock();
  // Checked after the lock is held, since the state may change during the wait. Throwing destroys
  // the guard and so frees the lock.
  if (auto refusal = check_external_lifecycle_admission(label)) throw VmError(std::move(*refusal));
  co_return guard;
}

void VmSupervisor::apply_external_state(VmState next) {
  auto current = current_state();
  if (current == next) return;
  log(LogLevel::Info, fmt::format("CLI notify: {} → {}", current.display_label(), next.display_label()));
  set_state(std::move(next));
}

void VmSupervisor::converge_from_pidfile_after_cli() {
  auto current = current_state();
  if (!current.is<VmState::Starting>() && !current.is<VmState::Stopping>()) return;
  auto pid = read_live_pid(paths_.pid_file());
  // If another writer changed the state while the pid file was being read, that newer state stays.
  set_state_if(current, pid ? running_from_pidfile(*pid) : VmState(VmState::Stopped{}));
}

std::optional<std::int32_t> VmSupervisor::note_survivor_if_alive(std::optional<std::int32_t> hint) {
  if (!hint || !pid_alive(*hint)) return std::nullopt;
  // A pid still named by qemu.pid is not a survivor: the reconciler can follow it as the current
  // QEMU. For hint 4120, alive while the file is missing or names 4200, the pid is recorded and
  // later admissions are refused until 4120 exits.
  if (read_live_pid(paths_.pid_file()) == hint) return std::nullopt;
  remember_unconfirmed(*hint);
  log(LogLevel::Warn, fmt::format("qemu (pid {}) survived an external stop — recorded as survivor", *hint));
  return hint;
}

rt::Task<void> VmSupervisor::set_artifact_dir(std::optional<std::filesystem::path> dir) {
  // A lock separate from the lifecycle lock, so changing the directory need not wait for a running
  // lifecycle operation.
  auto guard = co_await source_override_lock_.lock();
  source_override_ = std::move(dir);
}

// --- Reconciler ----------------------------------------------------------------

// Every change below is a compare-and-set against the state the pass read:
// a lifecycle operation that set Starting or Stopping meanwhile (the QMP
// query may take 500 ms) keeps its state.
rt::Task<void> VmSupervisor::reconcile_once() {
  auto live = read_live_pid(paths_.pid_file());
  auto current = current_state();

  if (current.is<VmState::Starting>() || current.is<VmState::Stopping>()) co_return;

  // Error is left the same way as Stopped, by a live pid appearing; without one, the error stays
  // visible.
  if (current.is<VmState::Stopped>() || current.is<VmState::Error>()) {
    if (live && set_state_if(current, running_from_pidfile(*live)))
      log(LogLevel::Info, fmt::format("Reconciler: adopting qemu pid={}", *live));
    co_return;
  }

  // The pointer refers to the local copy, which lives in the coroutine frame, so it remains valid
  // across the co_await below.
  if (auto running = current.get_if<VmState::Running>()) {
    if (!live) {
      if (set_state_if(current, VmState::Stopped{}))
        log(LogLevel::Info, fmt::format("Reconciler: qemu pid={} is gone — marking stopped", running->pid));
    } else if (*live != running->pid) {
      // A different pid means another process, so the start time is read afresh from the pid file.
      if (set_state_if(current, running_from_pidfile(*live)))
        log(LogLevel::Info, fmt::format("Reconciler: pid changed {} → {}, re-adopting", running->pid, *live));
    } else {
      auto paused = co_await qemu::qmp_paused(paths_.qmp_socket());
      // Only an explicit true changes the state. The start time carries over, so a pause does not
      // reset it.
      if (paused == true) set_state_if(current, VmState::Paused{.pid = running->pid, .started_at = running->started_at});
    }
    co_return;
  }

  if (auto hibernated = current.get_if<VmState::Paused>()) {
    if (!live) {
      if (set_state_if(current, VmState::Stopped{}))
        log(LogLevel::Info,
            fmt::format("Reconciler: hibernated qemu pid={} is gone — marking stopped", hibernated->pid));
    } else if (*live != hibernated->pid) {
      // Adopted as Running without asking QEMU; if the new process is paused, the next pass finds
      // Running with a matching pid, queries it and moves to Paused.
      set_state_if(current, running_from_pidfile(*live));
    } else {
      auto paused = co_await qemu::qmp_paused(paths_.qmp_socket());
      if (paused == false)
        set_state_if(current, VmState::Running{.pid = hibernated->pid, .started_at = hibernated->started_at});
    }
  }
}

rt::Task<void> VmSupervisor::run_reconciler_loop(std::shared_ptr<VmSupervisor> self) {
  for (;;) {
    // Sleeps first because create() has already made the initial check. The by-value shared_ptr
    // keeps the supervisor alive for as long as the loop exists.
    co_await rt::sleep_for(kReconcileInterval);
    co_await self->reconcile_once();
  }
}

}  // namespace core::vm
