/*
 * Checks the environment views through their final JSON text, so one comparison covers the
 * verdict, the wording, the key order and the left-out keys. The reports and lookup results are
 * written by hand, which lets a case combine flags freely and needs no CLI or QEMU on the machine.
 * A change of any user-facing sentence in the views has to be repeated here.
 */
#include "updates/onboarding/env_views.hpp"

#include <gtest/gtest.h>

#include <string>

namespace app::onboarding {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using projects::CliEnvKind;
using projects::CliEnvReport;
using projects::SystemCli;

// The cases follow the order in which cli_env_view tests its flags, and several set more than one
// to show which wins. The rows under "installs" keep the order of the report.
TEST(CliEnvView, VerdictByTheFirstRowThatHoldsAndOneRowPerInstall) {
  // Fields in order: path, version, error, meets_minimum, in_use. Between them the four installs
  // produce the four row states: in_use, outdated, present and unknown.
  const SystemCli in_use{"/a/lunaric", "0.41.0", std::nullopt, true, true};
  const SystemCli old{"/b/lunaric", "0.38.0", std::nullopt, false, false};
  const SystemCli other{"/c/lunaric", "0.40.0", std::nullopt, true, false};
  // meets_minimum is false here as for the outdated install, yet the row must read "unknown":
  // without a version nothing can be said about its age. The error text does not appear in the
  // view.
  const SystemCli broken{"/d/lunaric", std::nullopt, "exit Some(2)", false, false};
  // The JSON is one exact string, split over raw literals that the compiler joins. In the fallback
  // case has_outdated and multiple are set too, and the expected "notice" shows that
  // outdated_fallback comes before both. Its 0.39.0 is the report's default min_version, as the
  // case does not set one. In the last case the kind Missing beats both outdated flags, while the
  // old install is still listed.
  struct Case {
    const char* what;
    CliEnvReport report;
    std::string json;
  } cases[] = {
      {"one current install in use",
       {.installs = {in_use}, .path = "/a/lunaric", .version = "0.41.0", .kind = CliEnvKind::System},
       R"({"ok":true,"severity":"ok","headline":"Lunaric CLI is ready","summary":"Using 0.41.0 at /a/lunaric.",)"
       R"("installs":[{"path":"/a/lunaric","version":"0.41.0","status":"in_use"}]})"},
      {"a current and an outdated install",
       {.installs = {in_use, old},
        .path = "/a/lunaric",
        .version = "0.41.0",
        .multiple = true,
        .has_outdated = true,
        .kind = CliEnvKind::System},
       R"({"ok":false,"severity":"warn","headline":"Multiple Lunaric CLIs found",)"
       R"("summary":"Remove the outdated copy below so your terminal uses the same CLI as the app.",)"
       R"("installs":[{"path":"/a/lunaric","version":"0.41.0","status":"in_use"},)"
       R"({"path":"/b/lunaric","version":"0.38.0","status":"outdated"}]})"},
      {"two current installs and an unreadable one",
       {.installs = {in_use, other, broken},
        .path = "/a/lunaric",
        .version = "0.41.0",
        .multiple = true,
        .kind = CliEnvKind::System},
       R"({"ok":true,"severity":"ok","headline":"Lunaric CLI is ready","summary":"Using 0.41.0. All installs are current.",)"
       R"("installs":[{"path":"/a/lunaric","version":"0.41.0","status":"in_use"},)"
       R"({"path":"/c/lunaric","version":"0.40.0","status":"present"},)"
       R"({"path":"/d/lunaric","version":"unknown version","status":"unknown"}]})"},
      {"only outdated installs and the shipped copy",
       {.installs = {old, old},
        .path = "/app/lunaric",
        .version = "0.42.0",
        .multiple = true,
        .has_outdated = true,
        .outdated_fallback = true,
        .kind = CliEnvKind::Bundled},
       R"({"ok":false,"severity":"notice","headline":"Using the bundled Lunaric CLI",)"
       R"("summary":"The Lunaric CLI on your system is older than 0.39.0, so the app will use its own bundled copy. )"
       R"(You can update or remove the old one whenever you like.",)"
       R"("installs":[{"path":"/b/lunaric","version":"0.38.0","status":"outdated"},)"
       R"({"path":"/b/lunaric","version":"0.38.0","status":"outdated"}]})"},
      {"a configured CLI",
       {.installs = {}, .path = "/opt/lunaric", .version = "0.50.0", .kind = CliEnvKind::Configured},
       R"({"ok":true,"severity":"ok","headline":"Lunaric CLI is ready","summary":"Using 0.50.0 at /opt/lunaric.",)"
       R"("installs":[]})"},
      {"no path, no version",
       {.installs = {}, .path = {}, .version = {}, .kind = CliEnvKind::Configured},
       R"({"ok":true,"severity":"ok","headline":"Lunaric CLI is ready","summary":"Using unknown version.",)"
       R"("installs":[]})"},
      {"no CLI at all, outdated installs notwithstanding",
       {.installs = {old},
        .path = {},
        .version = {},
        .has_outdated = true,
        .outdated_fallback = true,
        .kind = CliEnvKind::Missing},
       R"({"ok":false,"severity":"error","headline":"Lunaric CLI unavailable","summary":"The bundled command-line )"
       R"(tool is missing. This is a packaging problem; reinstalling Lunaric Desktop should restore it.",)"
       R"("installs":[{"path":"/b/lunaric","version":"0.38.0","status":"outdated"}]})"},
  };
  // ordered_json keeps the order of insertion, so comparing the dumps also fixes the order of the
  // keys. A plain nlohmann::json would sort them.
  for (const auto& c : cases) EXPECT_EQ(ordered_json(cli_env_view(c.report)).dump(), c.json) << c.what;
}

// Each outcome is covered: found with a path, found without one, not found, and an unsupported
// architecture. The second case is ok but has neither the "at ..." part of the summary nor the
// "path" key, as both depend on the same optional.
TEST(QemuEnvView, VerdictAndPathOnlyWhenFound) {
  struct Case {
    // Fields in order: found, binary, path, unsupported_arch. The last case has found false and an
    // architecture set, and expects the severity "error" and not the "warn" of a plain missing
    // QEMU, so the architecture is tested first.
    core::qemu::QemuStatus status;
    std::string json;
  } cases[] = {
      {{true, "qemu-system-x86_64", "/usr/bin/qemu-system-x86_64", std::nullopt},
       R"({"ok":true,"severity":"ok","headline":"QEMU is ready",)"
       R"("summary":"Found qemu-system-x86_64 at /usr/bin/qemu-system-x86_64.","binary":"qemu-system-x86_64",)"
       R"("install_hint":"sudo apt install qemu-system","path":"/usr/bin/qemu-system-x86_64"})"},
      {{true, "qemu-system-aarch64", std::nullopt, std::nullopt},
       R"({"ok":true,"severity":"ok","headline":"QEMU is ready","summary":"Found qemu-system-aarch64.",)"
       R"("binary":"qemu-system-aarch64","install_hint":"sudo apt install qemu-system"})"},
      {{false, "qemu-system-aarch64", std::nullopt, std::nullopt},
       R"({"ok":false,"severity":"warn","headline":"QEMU is required to start the VM","summary":"The Lunaric VM )"
       R"(can't start without QEMU, which the app doesn't bundle. Install it, then re-check.",)"
       R"("binary":"qemu-system-aarch64","install_hint":"sudo apt install qemu-system"})"},
      {{false, "qemu-system-riscv64", std::nullopt, "riscv64"},
       R"({"ok":false,"severity":"error","headline":"Unsupported VM architecture","summary":"This VM reports )"
       R"(architecture riscv64, which Lunaric can't run. Reinstall the VM for a supported architecture (arm64 or )"
       R"(x86_64).","binary":"qemu-system-riscv64","install_hint":"sudo apt install qemu-system"})"},
  };
  // The binary name labels a failure. Two cases share qemu-system-aarch64, so the printed JSON has
  // to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(ordered_json(qemu_env_view(c.status)).dump(), c.json) << c.status.binary;
}

// Only "desktop" is always there. A version that could not be found leaves no key, neither null
// nor an empty string.
TEST(AnalyticsVersionsJson, AbsentVersionsLeaveTheirKeysOut) {
  EXPECT_EQ(ordered_json(AnalyticsVersions{.desktop = "1.0.0-rc.7", .cli = "0.41.0"}).dump(),
            R"({"desktop":"1.0.0-rc.7","cli":"0.41.0"})");
  // With all four given, the keys follow the order in which to_json assigns them: desktop, cli,
  // vm, vm_arch.
  EXPECT_EQ(ordered_json(AnalyticsVersions{"1", "2", "3", "arm64"}).dump(),
            R"({"desktop":"1","cli":"2","vm":"3","vm_arch":"arm64"})");
}

}  // namespace
}  // namespace app::onboarding
