/*
 * Serves the onboarding commands: each is a coroutine that takes its arguments and the shared
 * store from the call, moves file access to the blocking pool and replies in JSON. Changes to the
 * saved state go through mutate, which hands a small function to the store to run under its lock;
 * the first-run answer takes the same lock itself, because it may write as well. The environment
 * commands keep nothing and look everything up again on each call. install has to put the store in
 * place before a command that needs it can run.
 */
#include "updates/onboarding/onboarding.hpp"

#include <functional>
#include <utility>

#include "services/about/build_info.hpp"
#include "core/foundation/base/log.hpp"
#include "core/connect/connect_credentials/connect_credentials.hpp"
#include "core/services/desktop_state/desktop_state.hpp"
#include "core/updates/updates/version.hpp"
#include "updates/onboarding/app_state.hpp"
#include "updates/onboarding/checklist.hpp"
#include "updates/onboarding/env_views.hpp"
#include "updates/onboarding/state_path.hpp"
#include "projects/projects/cli_locator.hpp"
#include "foundation/services/services.hpp"
#include "shell_handle.hpp"

namespace app::onboarding {

namespace fs = std::filesystem;
namespace ds = core::desktop_state;
namespace rt = core::rt;
using nlohmann::ordered_json;

namespace {

// The names are what callers use to reach the commands, so renaming one breaks its callers even
// though the code still compiles.
constexpr commands::Command kCommands[] = {
    {.name = "get_onboarding_state", .task = get_onboarding_state},
    {.name = "dismiss_onboarding", .task = dismiss_onboarding},
    {.name = "reset_onboarding", .task = reset_onboarding},
    {.name = "get_cli_env", .task = get_cli_env},
    {.name = "get_qemu_env", .task = get_qemu_env},
    {.name = "get_analytics_versions", .task = get_analytics_versions},
    {.name = "get_first_run_state", .task = get_first_run_state},
    {.name = "complete_first_run", .task = complete_first_run},
    {.name = "get_permission_states", .task = get_permission_states},
    {.name = "set_permission_state", .task = set_permission_state},
    {.name = "open_system_settings", .task = open_system_settings},
};

// Returns shared ownership, so a job on the blocking pool can hold the store by itself.
std::shared_ptr<OnboardingAppState> store_of(const commands::Call& call) {
  return call.state<OnboardingAppState>("state");
}

// Runs one change under the lock on the blocking pool; a save failure
// becomes the command's error with the save's own text.
rt::Task<ordered_json> mutate(std::shared_ptr<OnboardingAppState> store,
                              std::function<void(ds::DesktopState&)> change) {
  // The job owns a copy of the store pointer and the change, so it depends on nothing in the
  // caller. A successful change replies with JSON null.
  auto job = [store, change = std::move(change)] { return store->mutate_state(change); };
  std::optional<std::string> error = co_await rt::spawn_blocking(job);
  if (error) throw commands::CommandError(*error);
  co_return nullptr;
}

struct FirstRunAnswer {
  bool completed = false;
};

// The first-run decision under the lock, with the reconcile of a completion
// made without the VM once the VM is there.
FirstRunAnswer decide_first_run(OnboardingAppState& store) {
  // Account and VM presence are read from other files before the lock is taken, so slow disk
  // access there does not hold up other users of the store.
  const auto account = current_account_id();
  const bool present = vm_present();
  // Held from the load to the return, so a change made by mutate cannot fall between this load and
  // the save and be overwritten.
  std::lock_guard guard(store.lock);
  auto state = ds::load(store.state_path);
  if (present && state.onboarded_without_vm) {
    // Cleared in memory before the save, so the answer below uses the corrected state even if the
    // save fails. The failure is only logged; the flag then remains set in the file and the next
    // call tries again.
    state.onboarded_without_vm = false;
    try {
      ds::save(store.state_path, state);
    } catch (const ds::Error& e) {
      core::log("onboarding", "reconcile_vm_skip persist failed: {}", e.what());
    }
  }
  return {state.first_run_satisfied(account, /*vm_present=*/true)};
}

}  // namespace

// The account is named by its e-mail address, and an empty address counts as nobody signed in. The
// default path is worked out inside the try block, so a failure there also ends as "no account"
// and not as a failed command.
std::optional<std::string> current_account_id() {
  try {
    auto profile = core::connect_credentials::load_profile(core::connect_credentials::default_credentials_path());
    if (profile && !profile->user_email.empty()) return std::move(profile->user_email);
  } catch (const std::exception&) {
    // A broken credentials file only means that nobody is signed in.
  }
  return std::nullopt;
}

// The dismissed flag comes from the saved state and the step from a fresh discovery, so the reply
// still carries the step after a dismissal; hiding it is up to the receiver.
rt::Task<ordered_json> get_onboarding_state(commands::Call call) {
  auto store = store_of(call);
  auto load = [path = store->state_path] { return ds::load(path); };
  const ds::DesktopState state = co_await rt::spawn_blocking(load);
  // The discovery gets the address of this handle. It is a local of the coroutine and so stays
  // alive while the call is suspended.
  const ShellHandle handle(call.app);
  projects::CliEnvReport report = co_await projects::inspect_cli_env(&handle);
  co_return ordered_json(OnboardingView{state.onboarding_dismissed, {cli_step_from_env(report)}});
}

rt::Task<ordered_json> dismiss_onboarding(commands::Call call) {
  auto store = store_of(call);
  // Sets one field of the state that mutate_state hands over, so the other saved values are kept.
  // Dismissing twice has the same result as once.
  std::function<void(ds::DesktopState&)> change = [](ds::DesktopState& s) { s.onboarding_dismissed = true; };
  co_return co_await mutate(std::move(store), std::move(change));
}

// Brings the checklist back by clearing the dismissed flag alone; first-run completion and
// permissions are not touched.
rt::Task<ordered_json> reset_onboarding(commands::Call call) {
  auto store = store_of(call);
  std::function<void(ds::DesktopState&)> change = [](ds::DesktopState& s) { s.onboarding_dismissed = false; };
  co_return co_await mutate(std::move(store), std::move(change));
}

rt::Task<ordered_json> get_cli_env(commands::Call call) {
  const ShellHandle handle(call.app);
  projects::CliEnvReport report = co_await projects::inspect_cli_env(&handle);
  co_return ordered_json(cli_env_view(report));
}

rt::Task<ordered_json> get_qemu_env(commands::Call) {
  // Reading the manifest and searching for QEMU both block, so they share one job. With no
  // manifest architecture the search is for "x86_64".
  auto look = [] { return core::qemu::detect_qemu(vm_arch_or_default(vm_manifest_version_arch().architecture)); };
  const core::qemu::QemuStatus status = co_await rt::spawn_blocking(look);
  co_return ordered_json(qemu_env_view(status));
}

// Each version is optional by itself: no CLI, or one whose version cannot be read, leaves out
// "cli" but does not stop the manifest from being read, and the desktop version is known at build
// time.
rt::Task<ordered_json> get_analytics_versions(commands::Call call) {
  AnalyticsVersions versions{.desktop = LUNARIC_VERSION};
  // The handle is built inside the job from a captured copy of app, so it lives on the pool thread
  // for just as long as the resolver uses it.
  auto resolve = [app = call.app] {
    const ShellHandle handle(app);
    return projects::resolve_lunaric_cli(&handle);
  };
  std::optional<fs::path> cli = co_await rt::spawn_blocking(resolve);
  if (cli) {
    core::updates::CliVersionResult read = co_await core::updates::parse_cli_version(*cli);
    if (read.ok()) versions.cli = read.version();
  }
  const VmManifestFacts manifest = co_await rt::spawn_blocking(vm_manifest_version_arch);
  versions.vm = manifest.version;
  versions.vm_arch = manifest.architecture;
  co_return ordered_json(versions);
}

rt::Task<ordered_json> get_first_run_state(commands::Call call) {
  auto store = store_of(call);
  // The job holds its own reference to the store, which keeps the lock and the path alive for the
  // whole decision.
  auto job = [store] { return decide_first_run(*store); };
  const FirstRunAnswer answer = co_await rt::spawn_blocking(job);
  co_return ordered_json{{"completed", answer.completed}};
}

rt::Task<ordered_json> complete_first_run(commands::Call call) {
  auto store = store_of(call);
  // Read before any lookup or change, so the argument is dealt with while the saved state is still
  // untouched.
  const bool completed = call.args.required<bool>("completed");
  // Gathered in a job of their own ahead of the change, because the change runs under the store's
  // lock and should not wait for other files.
  auto facts = [] { return std::pair{current_account_id(), vm_present()}; };
  const std::pair<std::optional<std::string>, bool> now = co_await rt::spawn_blocking(facts);
  const auto& account = now.first;
  const bool present = now.second;
  std::function<void(ds::DesktopState&)> change;
  // Completion also records whether the VM was there, which is what decide_first_run later relies
  // on to reconcile a set-up finished without it. A false argument undoes the completion for the
  // current account.
  if (completed)
    change = [account, present](ds::DesktopState& s) { s.record_completion(account, present); };
  else
    change = [account](ds::DesktopState& s) { s.reset_onboarded(account); };
  co_return co_await mutate(std::move(store), std::move(change));
}

rt::Task<ordered_json> get_permission_states(commands::Call call) {
  auto store = store_of(call);
  auto load = [path = store->state_path] { return ds::load(path); };
  const ds::DesktopState state = co_await rt::spawn_blocking(load);
  // Created as an object from the start, so a state without permissions replies {} and not null.
  ordered_json out = ordered_json::object();
  for (const auto& [id, status] : state.permissions) out[id] = status;
  co_return out;
}

rt::Task<ordered_json> set_permission_state(commands::Call call) {
  auto store = store_of(call);
  std::string id = call.args.required<std::string>("id");
  const auto status = call.args.required<ds::PermissionStatus>("status");
  // Both values are captured by value, as the change runs later on another thread. It adds the
  // entry or replaces the one with the same id and leaves the rest alone.
  std::function<void(ds::DesktopState&)> change = [id = std::move(id), status](ds::DesktopState& s) {
    s.permissions[id] = status;
  };
  co_return co_await mutate(std::move(store), std::move(change));
}

rt::Task<ordered_json> open_system_settings(commands::Call call) {
  // Linux has no settings panes for these permissions: the name is only
  // checked to be a text.
  (void)call.args.required<std::string>("pane");
  co_return nullptr;
}

// The table has static lifetime, so the returned list may be used at any time.
commands::CommandList commands() { return kCommands; }

// The path is filled in before the store is handed to the app, so no command can see it unset.
void install(Services& s) {
  auto state = std::make_shared<OnboardingAppState>();
  state->state_path = resolve_state_path(s.app);
  state->supervisor = s.vm;
  s.app.manage(std::move(state));
}

}  // namespace app::onboarding
