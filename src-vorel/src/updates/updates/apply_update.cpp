/*
 * Starts a component's update in the background and reports it to the page through events named
 * after a run id. The command checks the request, retains the run's events and answers the id at
 * once; the spawned run then does the work, sends its exit event, refreshes the watcher and
 * publishes the new snapshot. A VM update also holds the supervisor's lifecycle lock while the CLI
 * runs. Retained events are released after a delay, so a page that subscribes late can still read
 * them.
 */
#include "updates/updates/apply_update.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/cli_command.hpp"
#include "updates/updates/desktop_update.hpp"
#include "updates/updates/update_log.hpp"
#include "updates/updates/vm_check_cache.hpp"
#include "vm/vm/app_state.hpp"

namespace app::updates {

namespace rt = core::rt;
using core::models::LogCategory;
using core::models::LogLevel;
using core::models::VmState;
using core::updates::CliInstallKind;

inline constexpr const char* kVmReason = "VM update";

namespace {

// Guards hold_now, which can be set on one thread while a finishing run reads it on another.
std::mutex hold_mu;
rt::Duration hold_now = kHistoryHold;

std::optional<Component> component_named(const std::string& name) {
  if (name == "cli") return Component::Cli;
  if (name == "vm") return Component::Vm;
  if (name == "desktop") return Component::Desktop;
  return std::nullopt;
}

std::shared_ptr<core::vm::VmSupervisor> supervisor_of(const vorel::App& app) {
  auto state = app.try_state<vm::VmAppState>();
  return state ? state->supervisor : nullptr;
}

// A failed emit is dropped, so it cannot stop the steps that follow it at the end of a run.
void emit_quietly(const vorel::App& app, const std::string& event, const nlohmann::ordered_json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

// Keeps the run's events for a page that listens late.
void keep_run_events(const vorel::App& app, std::uint32_t run_id) {
  app.retain_events(output_event(run_id), kMaxKeptLines);
  app.retain_events(progress_event(run_id), kMaxKeptProgress);
  app.retain_events(exit_event(run_id), 1);
}

// Takes the application handle by value, because the coroutine needs it after the sleep.
rt::Task<void> drop_run_events_later(vorel::App app, std::uint32_t run_id, rt::Duration after) {
  co_await rt::sleep_for(after);
  app.release_events(output_event(run_id));
  app.release_events(progress_event(run_id));
  app.release_events(exit_event(run_id));
}

// The VM image update under the supervisor's lifecycle lock (when there is a
// supervisor). Nothing on success, else the failure text.
rt::Task<std::optional<std::string>> update_vm(vorel::App app, std::filesystem::path cli_path,
                                               std::shared_ptr<core::events_ring::EventsRing> events,
                                               std::uint32_t run_id) {
  auto vm = supervisor_of(app);
  std::optional<core::vm::VmSupervisor::LifecycleGuard> guard;
  std::optional<std::int32_t> hint;
  bool was_live = false;
  if (vm) {
    std::optional<std::string> refused;
    try {
      auto admitting = vm->begin_external_lifecycle_op(kVmReason);
      // Admission is asked for again here although the command already checked it, since the state
      // may have changed in between. The guard lives outside the block, so the lock is kept until
      // the CLI is done.
      guard.emplace(co_await std::move(admitting));
    } catch (const core::vm::VmError& e) {
      refused = e.what();
    }
    if (refused) co_return refused;
    // The pid is noted before the update, so that afterwards a QEMU process left over from before
    // can be recognised.
    hint = vm->live_qemu_pid_hint();
    const VmState before = vm->current_state();
    // Only a running or paused VM is shown as stopping and reconciled afterwards; in other states
    // the supervisor's state is left alone.
    was_live = before.is<VmState::Running>() || before.is<VmState::Paused>();
    if (was_live) vm->apply_external_state(VmState::Stopping{});
  }

  // Dropped before the CLI runs and whatever its outcome, so a result cached before the update is
  // not used after it.
  bust_vm_update_check_cache();
  std::vector<std::string> args{"vm", "update", "--yes", "--output", "json"};
  auto running = spawn_cli_command(app, cli_path, std::move(args), events, run_id, Component::Vm);
  std::optional<std::string> failure = co_await std::move(running);

  if (vm) {
    // The state was set to stopping by hand above, so it has to be brought back in line with what
    // the CLI left behind, also when the update failed.
    if (was_live) {
      vm->converge_from_pidfile_after_cli();
      auto reconciling = vm->reconcile_once();
      co_await std::move(reconciling);
    }
    auto survivor = vm->note_survivor_if_alive(hint);
    // A failure of the CLI itself takes precedence. The surviving process turns only an otherwise
    // successful update into a failure.
    if (!failure && survivor)
      failure = fmt::format("update finished but the previous qemu (pid {}) is still alive", *survivor);
  }
  // Released after the survivor check, so no other lifecycle operation can start a VM in between.
  guard.reset();
  co_return failure;
}

}  // namespace

void set_history_hold(rt::Duration hold) {
  std::lock_guard lock(hold_mu);
  hold_now = hold;
}

rt::Duration history_hold() {
  std::lock_guard lock(hold_mu);
  return hold_now;
}

void emit_brew_instructions(const vorel::App& app, std::uint32_t run_id) {
  emit_update_line(app, run_id, "stdout", "Run this in your terminal:");
  emit_update_line(app, run_id, "stdout", "  brew upgrade lunaric-linux/tap/lunaric-cli");
}

rt::Task<void> run_update(vorel::App app, std::filesystem::path cli_path,
                          std::shared_ptr<core::updates::UpdateWatcher> watcher,
                          std::shared_ptr<core::events_ring::EventsRing> events, Component component,
                          CliInstallKind install_kind, std::uint32_t run_id) {
  std::optional<std::string> failure;
  if (component == Component::Vm) {
    auto updating = update_vm(app, cli_path, events, run_id);
    failure = co_await std::move(updating);
  } else if (component == Component::Cli && install_kind == CliInstallKind::Homebrew) {
    // Nothing is executed here. The failure stays empty, so the run ends with code 0 once the
    // instructions are printed.
    emit_brew_instructions(app, run_id);
  } else if (component == Component::Cli && install_kind == CliInstallKind::Direct) {
    std::vector<std::string> args{"upgrade", "--no-tui"};
    auto upgrading = spawn_cli_command(app, cli_path, std::move(args), events, run_id, component);
    failure = co_await std::move(upgrading);
  } else {
    auto updating = apply_desktop_update(app, events, run_id);
    DesktopUpdateResult result = co_await std::move(updating);
    // When the application is about to relaunch, the run ends here without an exit event or a
    // refresh.
    if (result.relaunching) co_return;
    failure = std::move(result.failure);
  }

  const auto title = title_name(component);
  if (!failure) {
    events->emit(LogCategory::Updates, LogLevel::Info, fmt::format("apply_update done component={} run_id={}", title, run_id));
  } else {
    events->emit(LogCategory::Updates, LogLevel::Error,
                 fmt::format("apply_update FAILED component={} run_id={}: {}", title, run_id, *failure));
    core::log_line("lunaric-desktop", fmt::format("apply_update FAILED {} run_id={}: {}", title, run_id, *failure));
    emit_update_line(app, run_id, "stderr", "! " + *failure);
  }
  // The code is 0 on success and null on failure, as in {"code": null, "success": false}; the
  // failure text goes out as a stderr line before it.
  nlohmann::ordered_json exit = {{"code", nullptr}, {"success", !failure}};
  if (!failure) exit["code"] = 0;
  emit_quietly(app, exit_event(run_id), exit);

  // Refreshed after failures too, since an update may have changed something before it stopped.
  auto refreshing = watcher->refresh();
  core::updates::UpdatesSnapshot snapshot = co_await std::move(refreshing);
  nlohmann::ordered_json snapshot_json = snapshot;
  emit_quietly(app, "updates-snapshot", snapshot_json);

  // The run's task stays alive through the hold and then releases the events. The hold is read
  // now, so a later change does not affect this run.
  auto dropping = drop_run_events_later(app, run_id, history_hold());
  co_await std::move(dropping);
}

rt::Task<nlohmann::ordered_json> apply_update(commands::Call call) {
  // Taken before the arguments are checked, so a refused call uses up a number and the ids of real
  // runs can have gaps.
  const std::uint32_t run_id = UPDATE_RUN_COUNTER.fetch_add(1);
  const auto name = call.args.required<std::string>("component");
  const auto component = component_named(name);
  if (!component) throw ApplyUpdateError(fmt::format("unknown component: {}", name));
  auto state = call.state<UpdatesAppState>("state");
  // An early check that lets the command itself fail with the refusal. Without a supervisor there
  // is nothing to ask, and the update goes ahead.
  if (*component == Component::Vm)
    if (auto vm = supervisor_of(call.app))
      if (auto refusal = vm->check_external_lifecycle_admission(kVmReason)) throw ApplyUpdateError(*refusal);

  state->events->emit(LogCategory::Updates, LogLevel::Info,
                      fmt::format("apply_update start component={} run_id={}", title_name(*component), run_id));
  // Must come before the spawn, or the run could emit its first lines before they are retained.
  keep_run_events(call.app, run_id);
  rt::spawn(run_update(call.app, state->cli_path, state->watcher, state->events, *component, state->install_kind,
                       run_id));
  co_return run_id;
}

namespace {
constexpr commands::Command kRunCommands[] = {
    {.name = "apply_update", .task = apply_update},
};
}  // namespace

commands::CommandList run_commands() { return kRunCommands; }

}  // namespace app::updates
