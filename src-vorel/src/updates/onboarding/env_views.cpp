/*
 * Turns a CLI discovery report or a QEMU lookup into a ready-to-show verdict and writes the views
 * as JSON. The two view builders only read their argument: they test its flags in a fixed order,
 * the first match sets flag, severity, headline and summary together, and nothing is looked up or
 * stored here. The to_json overloads are found by the JSON library through the types' namespace,
 * so nested values such as a severity or an install row convert by plain assignment.
 */
#include "updates/onboarding/env_views.hpp"

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"

namespace app::onboarding {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using projects::CliEnvKind;
using projects::CliEnvReport;
using projects::SystemCli;

// File names on Linux are arbitrary bytes, while the JSON library by default throws when it dumps
// a string that is not valid UTF-8. The replacement keeps one odd path from failing the whole
// reply.
std::string path_text(const fs::path& p) { return core::text::utf8_lossy(p.native()); }

namespace {

// Goes out with each QEMU verdict, even when QEMU is found.
constexpr const char* kQemuInstallHint = "sudo apt install qemu-system";

// The order matters. An install in use is reported as such even without a version, and a missing
// version is tested before meets_minimum, since an unreadable install may have that flag false and
// would pass for outdated.
CliInstallStatus install_status(const SystemCli& install) {
  if (install.in_use) return CliInstallStatus::InUse;
  if (!install.version) return CliInstallStatus::Unknown;
  return install.meets_minimum ? CliInstallStatus::Present : CliInstallStatus::Outdated;
}

}  // namespace

// The enum value is the index into the name table, so both must keep the same order and length.
void to_json(ordered_json& j, Severity severity) { j = kSeverityNames[static_cast<std::size_t>(severity)]; }
void to_json(ordered_json& j, CliInstallStatus status) { j = kCliInstallStatusNames[static_cast<std::size_t>(status)]; }

void to_json(ordered_json& j, const CliInstallView& view) {
  j = ordered_json{{"path", view.path}, {"version", view.version}, {"status", view.status}};
}

void to_json(ordered_json& j, const CliEnvView& view) {
  // Starts from an empty object and array, so a view without installs gives "installs":[] and not
  // null. The keys come out in the order of assignment.
  j = ordered_json::object();
  j["ok"] = view.ok;
  j["severity"] = view.severity;
  j["headline"] = view.headline;
  j["summary"] = view.summary;
  j["installs"] = ordered_json::array();
  for (const auto& install : view.installs) j["installs"].push_back(install);
}

void to_json(ordered_json& j, const QemuEnvView& view) {
  j = ordered_json::object();
  j["ok"] = view.ok;
  j["severity"] = view.severity;
  j["headline"] = view.headline;
  j["summary"] = view.summary;
  j["binary"] = view.binary;
  j["install_hint"] = view.install_hint;
  // An absent path leaves the key out, so a reader tests for the key and not for null.
  if (view.path) j["path"] = *view.path;
}

void to_json(ordered_json& j, const AnalyticsVersions& versions) {
  j = ordered_json::object();
  j["desktop"] = versions.desktop;
  if (versions.cli) j["cli"] = *versions.cli;
  if (versions.vm) j["vm"] = *versions.vm;
  if (versions.vm_arch) j["vm_arch"] = *versions.vm_arch;
}

CliEnvView cli_env_view(const CliEnvReport& r) {
  CliEnvView view;
  // The rows are filled before the verdict and whatever it is, so even a report of kind Missing
  // still lists the installs that were found.
  for (const auto& install : r.installs)
    view.installs.push_back(
        {path_text(install.path), install.version.value_or(kUnknownVersion), install_status(install)});
  const std::string version = r.version.value_or(kUnknownVersion);
  auto verdict = [&view](bool ok, Severity severity, std::string headline, std::string summary) {
    view.ok = ok;
    view.severity = severity;
    view.headline = std::move(headline);
    view.summary = std::move(summary);
  };
  // Several flags can hold at once, so the gravest comes first. A fallback report may also have
  // has_outdated and multiple set, and must read as "bundled". Installs 0.41.0 and 0.38.0 together
  // set multiple and has_outdated, and must warn before the "all current" line is reached.
  if (r.kind == CliEnvKind::Missing)
    verdict(false, Severity::Error, "Lunaric CLI unavailable",
            "The bundled command-line tool is missing. This is a packaging problem; reinstalling Lunaric Desktop "
            "should restore it.");
  else if (r.outdated_fallback)
    verdict(false, Severity::Notice, "Using the bundled Lunaric CLI",
            fmt::format("The Lunaric CLI on your system is older than {}, so the app will use its own bundled copy. "
                        "You can update or remove the old one whenever you like.",
                        r.min_version));
  else if (r.has_outdated)
    verdict(false, Severity::Warn, "Multiple Lunaric CLIs found",
            "Remove the outdated copy below so your terminal uses the same CLI as the app.");
  else if (r.multiple)
    verdict(true, Severity::Ok, "Lunaric CLI is ready", fmt::format("Using {}. All installs are current.", version));
  else if (!r.path)
    verdict(true, Severity::Ok, "Lunaric CLI is ready", fmt::format("Using {}.", version));
  else
    verdict(true, Severity::Ok, "Lunaric CLI is ready", fmt::format("Using {} at {}.", version, path_text(*r.path)));
  return view;
}

QemuEnvView qemu_env_view(const core::qemu::QemuStatus& s) {
  // Binary and hint are set for each outcome; the three branches below fill in the rest.
  QemuEnvView view{.binary = s.binary, .install_hint = kQemuInstallHint};
  // Tested before found, because installing QEMU would not help a VM whose architecture cannot be
  // run.
  if (s.unsupported_arch) {
    view.ok = false;
    view.severity = Severity::Error;
    view.headline = "Unsupported VM architecture";
    view.summary = fmt::format(
        "This VM reports architecture {}, which Lunaric can't run. Reinstall the VM for a supported architecture "
        "(arm64 or x86_64).",
        *s.unsupported_arch);
  } else if (s.found) {
    view.ok = true;
    view.severity = Severity::Ok;
    view.headline = "QEMU is ready";
    view.summary =
        s.path ? fmt::format("Found {} at {}.", s.binary, path_text(*s.path)) : fmt::format("Found {}.", s.binary);
    if (s.path) view.path = path_text(*s.path);
  } else {
    view.ok = false;
    view.severity = Severity::Warn;
    view.headline = "QEMU is required to start the VM";
    view.summary = "The Lunaric VM can't start without QEMU, which the app doesn't bundle. Install it, then re-check.";
  }
  return view;
}

// A manifest value passes through unchanged, even an unsupported one such as "riscv64", so that
// the lookup can report it by name. Only an absent value becomes the default.
std::string vm_arch_or_default(const std::optional<std::string>& manifest_arch) {
  return manifest_arch.value_or("x86_64");
}

}  // namespace app::onboarding
