// The getting-started checklist: what still stands between a new user and a
// working setup. It holds one step, whether the application has a product
// CLI it can drive, built afresh from a CLI discovery report on every call.
// Also the reader of the VM install manifest, which the environment views
// and the first-run state share.
//
//   auto report = co_await projects::inspect_cli_env(&handle);
//   OnboardingView view{state.onboarding_dismissed, {cli_step_from_env(report)}};
//   nlohmann::ordered_json reply = view;   // {"dismissed", "steps"}
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/projects/cli_locator.hpp"

namespace app::onboarding {

enum class StepStatus { Done, InProgress, Pending, NeedsAttention };
inline constexpr std::array<std::string_view, 4> kStepStatusNames = {"done", "in_progress", "pending",
                                                                     "needs_attention"};

// A button the card offers for a step ("install_vm", "start_vm").
struct StepAction {
  std::string kind{};
  std::string label{};
};

// One row of the checklist. `detail` may hold several lines; spans between
// backticks name commands or values.
struct OnboardingStep {
  std::string id{};
  std::string title{};
  StepStatus status = StepStatus::Pending;
  std::optional<std::string> detail{};
  std::optional<std::string> command{};
  std::optional<StepAction> action{};
};

// The reply of get_onboarding_state.
struct OnboardingView {
  bool dismissed = false;
  std::vector<OnboardingStep> steps{};
};

void to_json(nlohmann::ordered_json& j, StepStatus status);
void to_json(nlohmann::ordered_json& j, const StepAction& action);
// Keys "id", "title", "status", "detail", "command", "action"; the optional
// ones left out when absent.
void to_json(nlohmann::ordered_json& j, const OnboardingStep& step);
void to_json(nlohmann::ordered_json& j, const OnboardingView& view);

// The CLI step ("cli"): status, title and detail by the report's source and
// flags; never a command or an action.
OnboardingStep cli_step_from_env(const projects::CliEnvReport& report);

// "{path} ({version or "unknown version"}){suffix}", the suffix ", in use",
// ", version unreadable", ", {version error}", ", outdated" or nothing.
std::string describe_cli(const projects::SystemCli& install);
// One "• {describe_cli}" line per install, joined by line feeds; "" for none.
std::string list_installs(const std::vector<projects::SystemCli>& installs);

// $HOME/.lunaric/vm/install/manifest.json; nothing when HOME is unset.
std::optional<std::filesystem::path> vm_install_manifest_path();

struct VmManifestFacts {
  std::optional<std::string> version{};       // "version", when a JSON string
  std::optional<std::string> architecture{};  // "architecture", when a JSON string
};
// The two facts of the manifest; both absent when there is no manifest path,
// the file is not a regular file of at most 4 MiB, cannot be read or is not
// JSON. Blocking file access.
VmManifestFacts vm_manifest_version_arch();
// Whether the manifest path names a regular file: the VM is installed.
bool vm_present();

}  // namespace app::onboarding
