// VmSupervisor: the one owner of the development VM's state.
//
// It learns the truth from three sources only: QEMU's pid file (qemu.pid),
// QEMU's machine protocol (`query-status` on qmp.sock) and the outcome of the
// product CLI commands it runs itself. It never signals QEMU. Readers copy
// the state (`current_state`) or follow it (`subscribe`); every change goes
// through here.
//
//   auto vm = VmSupervisor::create(cli, StatePaths::default_for_home(home));
//   rt::spawn(VmSupervisor::run_reconciler_loop(vm));
//   co_await vm->start();                 // outcome in the state and the log
//   co_await vm->pause();                 // throws VmError "VM is not running"
//
// Lifecycle operations (start, stop, restart, wake, pause, the destructive
// disk growth and /var reset, and outside work through
// `begin_external_lifecycle_op`) take the lifecycle lock and run one at a
// time. The reconciler runs beside them without the lock and leaves
// Starting and Stopping alone; those two states belong to the operation that
// set them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/models/vm_state.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/vm/vm/state_paths.hpp"

namespace core::vm {

// A failed VM operation; the text is the one the page and the log show.
class VmError : public core::Error {
 public:
  using core::Error::Error;
};

inline constexpr std::size_t kLogCapacity = 512;
inline constexpr std::chrono::seconds kReconcileInterval{2};
inline constexpr std::chrono::seconds kCliCommandLimit{600};
inline constexpr std::chrono::seconds kStopConfirmLimit{30};
inline constexpr std::chrono::milliseconds kStopConfirmPoll{100};
inline constexpr std::chrono::seconds kDestructiveLockLimit{60};

class VmSupervisor : public std::enable_shared_from_this<VmSupervisor> {
 public:
  using LifecycleGuard = rt::AsyncMutex::Guard;
  using StateReceiver = rt::Watch<models::VmState>::Receiver;
  using LogReceiver = rt::Broadcast<models::LoggedEvent>::Receiver;

  // The supervisor after adopting a QEMU that the pid file names as live.
  // Starts no task.
  static std::shared_ptr<VmSupervisor> create(std::shared_ptr<cli::CliRunner> cli, StatePaths paths);

  const StatePaths& paths() const { return paths_; }

  // --- State and log ---------------------------------------------------
  models::VmState current_state() const;
  // Replaces the state; every receiver wakes, also for an equal value.
  void set_state(models::VmState state);
  // A receiver that has seen the current state.
  StateReceiver subscribe() const;
  // A receiver of log lines sent from now on (512 kept for a slow one).
  LogReceiver subscribe_log() const;
  // A sender on the same log, for the components whose lines join the VM's
  // (the agent tunnel, its websocket client, the chat client).
  rt::Broadcast<models::LoggedEvent>::Sender log_sender() const { return log_; }
  // Sends one line, category vm; dropped when nobody listens.
  void log(models::LogLevel level, std::string_view text);

  // --- QEMU processes that outlived a stop -------------------------------
  // Drops the dead ones and returns the rest, in insertion order.
  std::vector<std::int32_t> live_unconfirmed();
  void remember_unconfirmed(std::int32_t pid);

  // --- Outside lifecycle work (the update flow) --------------------------
  // The live pid of qemu.pid, else the pid of a Running or Paused state.
  std::optional<std::int32_t> live_qemu_pid_hint() const;
  // Nothing when the work may go ahead, else the refusal text (also logged).
  std::optional<std::string> check_external_lifecycle_admission(std::string_view label);
  // Waits for the lifecycle lock, then admits or refuses (VmError with the
  // refusal text, lock released). The caller keeps the guard for its work.
  rt::Task<LifecycleGuard> begin_external_lifecycle_op(std::string label);
  // Sets a state reported by outside work, with "CLI notify: {} → {}" when
  // it differs from the current one; an equal state changes nothing.
  void apply_external_state(models::VmState state);
  // Settles Starting or Stopping from qemu.pid: Running when it names a live
  // process, else Stopped. Other states are left alone.
  void converge_from_pidfile_after_cli();
  // Records `hint` as a survivor when it is alive and qemu.pid no longer
  // names it; returns it then.
  std::optional<std::int32_t> note_survivor_if_alive(std::optional<std::int32_t> hint);

  // --- Settings ------------------------------------------------------------
  // The directory `vm start` is given as --vm-source before any other
  // source; nothing clears it.
  rt::Task<void> set_artifact_dir(std::optional<std::filesystem::path> dir);

  // --- Reconciler ------------------------------------------------------------
  // One pass: re-derives the state from qemu.pid and QEMU's status.
  rt::Task<void> reconcile_once();
  // Forever: wait 2 s, one pass, wait 2 s, ...
  static rt::Task<void> run_reconciler_loop(std::shared_ptr<VmSupervisor> self);

  // --- Lifecycle operations (each waits for the lifecycle lock) -----------
  // Start and stop report only through the state and the log.
  rt::Task<void> start();
  rt::Task<void> stop();
  // These throw VmError with the text the page shows.
  rt::Task<void> restart();
  rt::Task<void> wake();
  rt::Task<void> pause();

  // --- Destructive operations (the lifecycle lock within `lock_limit`, held to the end) ---
  // Stops the VM, extends var.btrfs in place to target_gib × 2^30 bytes (never creating,
  // shrinking or filling it) and starts the VM again. Throws VmError: the lock's text with "disk grow"; "Disk grow
  // skipped: target {} GiB ≤ current {} GiB" (VM untouched); the stop's text; "qemu (pid {}) appeared
  // before the resize — aborting disk grow"; "ftruncate(var.btrfs) to {} GiB failed: {os error}" (also
  // the state `error`, VM left stopped); "var.btrfs grown, but the VM failed to restart: {}".
  rt::Task<void> grow_var_disk(std::uint32_t target_gib, rt::Duration lock_limit = kDestructiveLockLimit);
  // Stops the VM and runs `lunaric vm reset --yes`; the VM stays stopped. Throws VmError: the lock's
  // text with "/var reset", the stop's text, or the CLI run's text (label "vm reset").
  rt::Task<void> reset_var(rt::Duration lock_limit = kDestructiveLockLimit);

  // --- Building blocks for holders of the lifecycle lock -----------------
  // The lock within 60 s, else VmError "another VM lifecycle operation is
  // still running — {label} not started".
  rt::Task<LifecycleGuard> lock_for_destructive_op(std::string label, rt::Duration limit = kDestructiveLockLimit);
  // Each takes the caller's guard of this supervisor's lifecycle lock; any
  // other guard is a programming error (std::logic_error).
  rt::Task<void> start_locked(LifecycleGuard& guard);
  rt::Task<void> stop_locked(LifecycleGuard& guard);
  rt::Task<void> wake_locked(LifecycleGuard& guard);
  // Stops the VM and waits until its QEMU is really gone.
  rt::Task<void> stop_and_confirm_exit(LifecycleGuard& guard, std::string label);
  // Runs one product CLI command to its end; its outcome becomes one log
  // line and, during Starting or Stopping, the state. Throws VmError.
  rt::Task<void> run_cli_command(std::vector<std::string> args, std::string label);

  // Private to create(); public for std::make_shared.
  struct Private {};
  VmSupervisor(Private, std::shared_ptr<cli::CliRunner> cli, StatePaths paths);

 private:
  // The supervisor's own `--vm-source` choice for a start.
  rt::Task<std::optional<std::string>> choose_vm_source();
  // The state with "Running" for the live pid L of qemu.pid, started at the
  // pid file's modification time.
  models::VmState running_from_pidfile(std::int32_t pid) const;
  // Sets `next` only when the state is still `expected`.
  bool set_state_if(const models::VmState& expected, models::VmState next);
  // Logs `text` as an error line and throws it.
  [[noreturn]] void fail(std::string text);
  // Throws std::logic_error unless `guard` holds lifecycle_lock_.
  void require_lifecycle_lock(const LifecycleGuard& guard) const;

  StatePaths paths_;
  std::shared_ptr<cli::CliRunner> cli_;
  rt::Watch<models::VmState> state_;
  rt::Broadcast<models::LoggedEvent>::Sender log_;
  rt::AsyncMutex source_override_lock_;
  std::optional<std::filesystem::path> source_override_;
  rt::AsyncMutex lifecycle_lock_;
  std::mutex unconfirmed_mu_;
  std::vector<std::int32_t> unconfirmed_;
};

// The pids joined by ", ".
std::string join_pids(const std::vector<std::int32_t>& pids);

}  // namespace core::vm
