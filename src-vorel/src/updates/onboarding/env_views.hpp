// The two read-only environment views of the first-run wizard and the
// versions for the analytics set-up: which product CLI and which QEMU the
// application will use, each as a verdict (ok flag, colour, headline,
// sentence), computed afresh from the CLI discovery and the QEMU lookup.
//
//   CliEnvView cli = cli_env_view(co_await projects::inspect_cli_env(&handle));
//   QemuEnvView qemu = qemu_env_view(core::qemu::detect_qemu("x86_64"));
#pragma once

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vm/vm/qemu_lookup.hpp"
#include "projects/projects/cli_locator.hpp"

namespace app::onboarding {

// What a found program's version reads as when it gave none.
inline constexpr const char* kUnknownVersion = "unknown version";

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

enum class Severity { Ok, Notice, Warn, Error };
inline constexpr std::array<std::string_view, 4> kSeverityNames = {"ok", "notice", "warn", "error"};

enum class CliInstallStatus { InUse, Outdated, Unknown, Present };
inline constexpr std::array<std::string_view, 4> kCliInstallStatusNames = {"in_use", "outdated", "unknown", "present"};

struct CliInstallView {
  std::string path{};
  std::string version{};  // "unknown version" when unreadable
  CliInstallStatus status = CliInstallStatus::Unknown;
};

// The reply of get_cli_env.
struct CliEnvView {
  bool ok = false;
  Severity severity = Severity::Ok;
  std::string headline{};
  std::string summary{};
  std::vector<CliInstallView> installs{};
};

// The reply of get_qemu_env.
struct QemuEnvView {
  bool ok = false;
  Severity severity = Severity::Ok;
  std::string headline{};
  std::string summary{};
  std::string binary{};
  std::string install_hint{};
  std::optional<std::string> path{};  // only when found
};

// The reply of get_analytics_versions.
struct AnalyticsVersions {
  std::string desktop{};
  std::optional<std::string> cli{};
  std::optional<std::string> vm{};
  std::optional<std::string> vm_arch{};
};

void to_json(nlohmann::ordered_json& j, Severity severity);
void to_json(nlohmann::ordered_json& j, CliInstallStatus status);
void to_json(nlohmann::ordered_json& j, const CliInstallView& view);
void to_json(nlohmann::ordered_json& j, const CliEnvView& view);
// "path" left out when absent.
void to_json(nlohmann::ordered_json& j, const QemuEnvView& view);
// "cli", "vm", "vm_arch" left out when absent.
void to_json(nlohmann::ordered_json& j, const AnalyticsVersions& versions);

// The verdict on a CLI discovery report, with one row per system install.
CliEnvView cli_env_view(const projects::CliEnvReport& report);

// The verdict on a QEMU lookup.
QemuEnvView qemu_env_view(const core::qemu::QemuStatus& status);

// The architecture get_qemu_env looks QEMU up for: the manifest's, else
// "x86_64".
std::string vm_arch_or_default(const std::optional<std::string>& manifest_arch);

}  // namespace app::onboarding
