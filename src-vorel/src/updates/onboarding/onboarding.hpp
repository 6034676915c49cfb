// The onboarding area: the getting-started checklist, the CLI and QEMU
// environment views, the versions for analytics, and the first-run and
// permission memory kept in desktop_state.json. Every write of that file
// goes through OnboardingAppState's lock, on the blocking pool.
//
//   onboarding::install(services);   // after the VM supervisor exists
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app {
class Services;
}

namespace app::onboarding {

// Task commands reading OnboardingAppState. Failures are the save's text.
// get_onboarding_state: {"dismissed", "steps": [the CLI step]}; never fails.
core::rt::Task<nlohmann::ordered_json> get_onboarding_state(commands::Call call);
// dismiss_onboarding / reset_onboarding: onboarding_dismissed = true / false.
core::rt::Task<nlohmann::ordered_json> dismiss_onboarding(commands::Call call);
core::rt::Task<nlohmann::ordered_json> reset_onboarding(commands::Call call);

// get_cli_env: the CliEnvView of a fresh discovery; never fails.
core::rt::Task<nlohmann::ordered_json> get_cli_env(commands::Call call);
// get_qemu_env: the QemuEnvView for the manifest's architecture ("x86_64"
// without one); never fails.
core::rt::Task<nlohmann::ordered_json> get_qemu_env(commands::Call call);
// get_analytics_versions: {"desktop", "cli"?, "vm"?, "vm_arch"?}; never fails.
core::rt::Task<nlohmann::ordered_json> get_analytics_versions(commands::Call call);

// get_first_run_state: {"completed"}; clears onboarded_without_vm on disk
// when the VM is present now. Never fails.
core::rt::Task<nlohmann::ordered_json> get_first_run_state(commands::Call call);
// complete_first_run {completed}: records or resets the completion for the
// current account.
core::rt::Task<nlohmann::ordered_json> complete_first_run(commands::Call call);
// get_permission_states: the recorded answers, keys ascending; never fails.
core::rt::Task<nlohmann::ordered_json> get_permission_states(commands::Call call);
// set_permission_state {id, status}: records the answer for `id`.
core::rt::Task<nlohmann::ordered_json> set_permission_state(commands::Call call);
// open_system_settings {pane}: Linux has no such panes; null.
core::rt::Task<nlohmann::ordered_json> open_system_settings(commands::Call call);

// The active cloud profile's e-mail when not empty; nothing when the
// credentials file is missing, unreadable, broken or has no active profile.
// Blocking.
std::optional<std::string> current_account_id();

commands::CommandList commands();

// Registers OnboardingAppState with the state path from
// resolve_state_path(app) and the VM supervisor (s.vm).
void install(Services& s);

}  // namespace app::onboarding
