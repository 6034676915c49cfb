/*
 * Turns what is known about the command line tool and the VM into onboarding steps and their JSON.
 * cli_step_from_env maps a CliEnvReport to one step, using describe_cli and list_installs for the
 * detail text, and the to_json overloads shape the result for the page. The VM half finds the
 * install manifest under HOME and reads facts from it; a missing or unreadable manifest gives
 * empty facts, not an error.
 */
#include "updates/onboarding/checklist.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "updates/onboarding/env_views.hpp"

namespace app::onboarding {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using projects::CliEnvKind;
using projects::CliEnvReport;
using projects::SystemCli;

namespace {

std::string version_of(const CliEnvReport& r) { return r.version ? *r.version : std::string(kUnknownVersion); }

// Leaves command and action unset, so the JSON of a "cli" step has neither key.
OnboardingStep cli_step(StepStatus status, std::string title, std::optional<std::string> detail) {
  return OnboardingStep{.id = "cli", .title = std::move(title), .status = status, .detail = std::move(detail)};
}

}  // namespace

// The enumerator's value is the index, so kStepStatusNames must keep the order of StepStatus.
void to_json(ordered_json& j, StepStatus status) { j = kStepStatusNames[static_cast<std::size_t>(status)]; }

void to_json(ordered_json& j, const StepAction& action) {
  j = ordered_json{{"kind", action.kind}, {"label", action.label}};
}

void to_json(ordered_json& j, const OnboardingStep& step) {
  j = ordered_json::object();
  j["id"] = step.id;
  j["title"] = step.title;
  j["status"] = step.status;
  // Unset optionals are left out of the object altogether; they do not appear as null.
  if (step.detail) j["detail"] = *step.detail;
  if (step.command) j["command"] = *step.command;
  if (step.action) j["action"] = *step.action;
}

void to_json(ordered_json& j, const OnboardingView& view) {
  j = ordered_json::object();
  j["dismissed"] = view.dismissed;
  // Set to an array first, so that a view without steps gives [] and not a missing key.
  j["steps"] = ordered_json::array();
  for (const auto& step : view.steps) j["steps"].push_back(step);
}

std::string describe_cli(const SystemCli& install) {
  std::string suffix;
  // The first match wins: an install in use reads ", in use" even when it is outdated, and ",
  // outdated" appears only when a version was read. An unused old copy at /opt/x with version 1.0
  // gives "/opt/x (1.0), outdated".
  if (install.in_use)
    suffix = ", in use";
  else if (!install.version && !install.error)
    suffix = ", version unreadable";
  else if (!install.version)
    suffix = ", " + *install.error;
  else if (!install.meets_minimum)
    suffix = ", outdated";
  return fmt::format("{} ({}){}", path_text(install.path), install.version.value_or(std::string(kUnknownVersion)),
                     suffix);
}

std::string list_installs(const std::vector<SystemCli>& installs) {
  std::string out;
  for (const auto& install : installs) {
    // The newline goes before every entry but the first, so there is no trailing one and an empty
    // list gives an empty string.
    if (!out.empty()) out += '\n';
    out += "• " + describe_cli(install);
  }
  return out;
}

OnboardingStep cli_step_from_env(const CliEnvReport& r) {
  const std::string version = version_of(r);
  constexpr const char* kReady = "Lunaric CLI is ready";
  switch (r.kind) {
    // has_outdated is tested before multiple because both can hold, and the case that needs
    // attention must not be reported as Done.
    case CliEnvKind::System:
      if (r.has_outdated)
        return cli_step(StepStatus::NeedsAttention, "Multiple Lunaric CLIs found",
                        fmt::format("The app is using a current CLI ({}), but an outdated install is also present and "
                                    "may be what your terminal runs. Remove the outdated copy so the two match:\n{}",
                                    version, list_installs(r.installs)));
      if (r.multiple)
        return cli_step(StepStatus::Done, kReady,
                        fmt::format("Multiple Lunaric CLIs are installed; the app is using {}. All are current:\n{}",
                                    version, list_installs(r.installs)));
      // Without a path the step is still Done, just with no detail.
      return cli_step(
          StepStatus::Done, kReady,
          r.path ? std::optional(fmt::format("Using your Lunaric CLI ({}) at {}.", version, path_text(*r.path)))
                 : std::nullopt);
    case CliEnvKind::Configured:
      return cli_step(
          StepStatus::Done, kReady,
          r.path ? std::optional(fmt::format("Using your configured CLI ({}) at {}.", version, path_text(*r.path)))
                 : std::nullopt);
    case CliEnvKind::Bundled:
      if (r.outdated_fallback)
        return cli_step(StepStatus::NeedsAttention, "Using the bundled Lunaric CLI",
                        fmt::format("Your installed Lunaric CLI is older than the required {} and can't drive the VM, "
                                    "so the app is using its bundled CLI ({}) instead. Your terminal may still use the "
                                    "old one, so update or remove it to keep them in sync:\n{}",
                                    r.min_version, version, list_installs(r.installs)));
      return cli_step(StepStatus::Done, kReady,
                      fmt::format("Using the bundled Lunaric CLI ({}) that ships with the app.", version));
    // Missing leaves the switch for the final return, which also catches a value outside the
    // enumerators.
    case CliEnvKind::Missing:
      break;
  }
  return cli_step(StepStatus::NeedsAttention, "Lunaric CLI not found",
                  "The bundled Lunaric CLI could not be located. This is a packaging problem, not something you can "
                  "fix from here. Reinstalling Lunaric Desktop should restore it.");
}

std::optional<fs::path> vm_install_manifest_path() {
  // An unset HOME gives no path, and the callers below treat that like an absent manifest.
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return core::vm::StatePaths::default_for_home(home).install_manifest();
}

VmManifestFacts vm_manifest_version_arch() {
  const auto path = vm_install_manifest_path();
  if (!path) return {};
  // The read is capped at kSettingsFileMax, and a failed read ends in the same empty facts.
  const auto text = core::file::read_file(*path, core::file::kSettingsFileMax);
  if (!text) return {};
  // With exceptions off, broken text parses to a discarded value, which is not an object, so it
  // leaves by the same return as a valid array or number.
  const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  // Each member stands alone: {"version": 2, "architecture": "arm64"} gives no version but keeps
  // "arm64".
  auto string_member = [&doc](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return {string_member("version"), string_member("architecture")};
}

// Tests only that the manifest is a regular file, so one with broken contents still counts as
// present although vm_manifest_version_arch() finds nothing in it. The error_code overload makes a
// failed lookup false instead of throwing.
bool vm_present() {
  const auto path = vm_install_manifest_path();
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

}  // namespace app::onboarding
