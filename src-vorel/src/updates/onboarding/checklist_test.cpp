/*
 * Pins the exact wording and JSON of the checklist step and the reading of the VM manifest. The
 * CLI half feeds hand-built installs and reports to the text functions, so it needs no real CLI;
 * flags such as has_outdated are given by each case and not worked out from the version numbers.
 * The manifest half points HOME into a temporary directory and changes what lies at the manifest
 * path between calls: nothing, a directory, a FIFO, broken JSON, an oversized file.
 */
#include "updates/onboarding/checklist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/env.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace app::onboarding {
namespace {

namespace fs = std::filesystem;
using projects::CliEnvKind;
using projects::CliEnvReport;
using projects::SystemCli;

// Shorthand installs for the tables below, with the fields in the order path, version, error,
// meets_minimum, in_use. Of the three helpers only this one can mark an install as in use.
SystemCli current(const char* path, bool in_use = false) { return {path, "0.41.0", std::nullopt, true, in_use}; }
SystemCli outdated(const char* path) { return {path, "0.38.2", std::nullopt, false, false}; }
// With no version, meets_minimum is false too, so "outdated" would also fit such an install; the
// version failure has to win over it.
SystemCli unreadable(const char* path, std::optional<std::string> error) {
  return {path, std::nullopt, std::move(error), false, false};
}

// An install in use says so even when its version is unknown (/a), an error text takes the place
// of the plain "version unreadable" (/c against /b), and "outdated" is left for installs with a
// readable version (/d). In /f the version is 0.39.0 with the minimum met, so no suffix follows.
// The byte ff in /g is not valid UTF-8 and comes out as ef bf bd, the encoding of U+FFFD.
TEST(DescribeCli, PathVersionAndTheFirstSuffixThatHolds) {
  struct Case {
    SystemCli install;
    const char* text;
  } cases[] = {
      {current("/usr/local/bin/lunaric", true), "/usr/local/bin/lunaric (0.41.0), in use"},
      {{"/a/lunaric", std::nullopt, std::nullopt, false, true}, "/a/lunaric (unknown version), in use"},
      {unreadable("/b/lunaric", std::nullopt), "/b/lunaric (unknown version), version unreadable"},
      {unreadable("/c/lunaric", "exit Some(3)"), "/c/lunaric (unknown version), exit Some(3)"},
      {outdated("/d/lunaric"), "/d/lunaric (0.38.2), outdated"},
      {current("/e/lunaric"), "/e/lunaric (0.41.0)"},
      {{"/f/lunaric", "0.39.0", std::nullopt, true, false}, "/f/lunaric (0.39.0)"},
      {{"/g/\xff/lunaric", "0.41.0", std::nullopt, true, false}, "/g/\xef\xbf\xbd/lunaric (0.41.0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_cli(c.install), c.text) << c.text;
}

TEST(ListInstalls, OneBulletLinePerInstallInOrderWithoutATrailingLineFeed) {
  EXPECT_EQ(list_installs({}), "");
  EXPECT_EQ(list_installs({current("/x/lunaric", true)}), "• /x/lunaric (0.41.0), in use");
  // The line feed stands only between the two lines, so the list can be appended to a sentence
  // that ends in a colon and a line feed, as the details of the CLI step do.
  EXPECT_EQ(list_installs({current("/x/lunaric", true), outdated("/y/lunaric")}),
            "• /x/lunaric (0.41.0), in use\n• /y/lunaric (0.38.2), outdated");
}

TEST(CliStep, StatusTitleAndDetailByTheFirstMatchingRow) {
  CliEnvReport one{.installs = {current("/usr/local/bin/lunaric", true)},
                   .path = "/usr/local/bin/lunaric",
                   .version = "0.41.0",
                   .kind = CliEnvKind::System};
  // Both multiple and has_outdated hold here, and the outdated copy decides: the step needs
  // attention although the app itself runs a current CLI.
  CliEnvReport mixed{.installs = {current("/home/u/.local/bin/lunaric", true), outdated("/usr/bin/lunaric")},
                     .path = "/home/u/.local/bin/lunaric",
                     .version = "0.41.0",
                     .multiple = true,
                     .has_outdated = true,
                     .kind = CliEnvKind::System};
  CliEnvReport two{.installs = {current("/a/lunaric", true), current("/b/lunaric")},
                   .path = "/a/lunaric",
                   .version = "0.41.0",
                   .multiple = true,
                   .kind = CliEnvKind::System};
  // Without a path the detail has no place to name, so the step is done with no detail, although
  // the version is known.
  CliEnvReport no_path{.installs = {}, .path = {}, .version = "0.41.0", .kind = CliEnvKind::System};
  // An unreadable version does not spoil a configured CLI: the step stays done and the detail
  // reads "unknown version" in place of the number.
  CliEnvReport configured{.installs = {}, .path = "/opt/cli/lunaric", .version = {}, .kind = CliEnvKind::Configured};
  // has_outdated is set as well, but outdated_fallback must be tested before it. Otherwise the
  // title would speak of multiple CLIs while the app runs its bundled one.
  CliEnvReport fallback{.installs = {outdated("/usr/bin/lunaric")},
                        .path = "/app/lunaric",
                        .version = "0.42.0",
                        .has_outdated = true,
                        .outdated_fallback = true,
                        .kind = CliEnvKind::Bundled};
  // An unreadable install sets neither outdated flag here, so using the bundled CLI counts as a
  // normal result: the step is done and the detail does not list the install.
  CliEnvReport bundled{.installs = {unreadable("/usr/bin/lunaric", "exit Some(3)")},
                       .path = "/app/lunaric",
                       .version = "0.42.0",
                       .kind = CliEnvKind::Bundled};
  CliEnvReport missing{.installs = {}, .path = {}, .version = {}, .kind = CliEnvKind::Missing};
  // The report is held by reference, so the named reports above have to live as long as this
  // table.
  struct Case {
    const char* what;
    const CliEnvReport& report;
    StepStatus status;
    const char* title;
    std::optional<std::string> detail;
  } cases[] = {
      {"one current install", one, StepStatus::Done, "Lunaric CLI is ready",
       "Using your Lunaric CLI (0.41.0) at /usr/local/bin/lunaric."},
      {"a current and an outdated install", mixed, StepStatus::NeedsAttention, "Multiple Lunaric CLIs found",
       "The app is using a current CLI (0.41.0), but an outdated install is also present and may be what your "
       "terminal runs. Remove the outdated copy so the two match:\n"
       "• /home/u/.local/bin/lunaric (0.41.0), in use\n• /usr/bin/lunaric (0.38.2), outdated"},
      {"two current installs", two, StepStatus::Done, "Lunaric CLI is ready",
       "Multiple Lunaric CLIs are installed; the app is using 0.41.0. All are current:\n"
       "• /a/lunaric (0.41.0), in use\n• /b/lunaric (0.41.0)"},
      {"a system CLI without a path", no_path, StepStatus::Done, "Lunaric CLI is ready", std::nullopt},
      {"a configured CLI whose version cannot be read", configured, StepStatus::Done, "Lunaric CLI is ready",
       "Using your configured CLI (unknown version) at /opt/cli/lunaric."},
      {"only outdated installs", fallback, StepStatus::NeedsAttention, "Using the bundled Lunaric CLI",
       "Your installed Lunaric CLI is older than the required 0.39.0 and can't drive the VM, so the app is using its "
       "bundled CLI (0.42.0) instead. Your terminal may still use the old one, so update or remove it to keep them "
       "in sync:\n• /usr/bin/lunaric (0.38.2), outdated"},
      {"only unreadable installs", bundled, StepStatus::Done, "Lunaric CLI is ready",
       "Using the bundled Lunaric CLI (0.42.0) that ships with the app."},
      {"no CLI at all", missing, StepStatus::NeedsAttention, "Lunaric CLI not found",
       "The bundled Lunaric CLI could not be located. This is a packaging problem, not something you can fix from "
       "here. Reinstalling Lunaric Desktop should restore it."},
  };
  for (const auto& c : cases) {
    const OnboardingStep step = cli_step_from_env(c.report);
    EXPECT_EQ(step.id, "cli") << c.what;
    EXPECT_EQ(step.status, c.status) << c.what;
    EXPECT_EQ(step.title, c.title) << c.what;
    EXPECT_EQ(step.detail, c.detail) << c.what;
    // The app offers no button and no command for the CLI step, whichever row matched.
    EXPECT_FALSE(step.command || step.action) << c.what;
  }
}

// The first step has no detail, command or action, and those keys must be missing, not null. The
// second has all of them, which fixes the key order and shows that the line feed in the detail is
// escaped while backticks pass unchanged.
TEST(OnboardingJson, KeysInOrderAndAbsentOptionalsLeftOut) {
  OnboardingView view{false,
                      {OnboardingStep{.id = "cli", .title = "T", .status = StepStatus::NeedsAttention},
                       OnboardingStep{.id = "vm",
                                      .title = "V",
                                      .status = StepStatus::InProgress,
                                      .detail = "d\n`x`",
                                      .command = "c",
                                      .action = StepAction{"start_vm", "Start"}}}};
  EXPECT_EQ(nlohmann::ordered_json(view).dump(),
            R"({"dismissed":false,"steps":[{"id":"cli","title":"T","status":"needs_attention"},)"
            R"({"id":"vm","title":"V","status":"in_progress","detail":"d\n`x`","command":"c",)"
            R"("action":{"kind":"start_vm","label":"Start"}}]})");
}

// Gives each test its own empty home directory. No manifest exists until the test creates one, so
// "not installed" is the starting state.
class VmManifest : public ::testing::Test {
 protected:
  VmManifest() { env_.set("HOME", (dir_ / "home").string()); }
  // Spelled out by hand and not taken from vm_install_manifest_path(), so a change of the location
  // in the code makes the path test fail.
  fs::path manifest() const { return dir_ / "home/.lunaric/vm/install/manifest.json"; }
  void write(const std::string& text) { dir_.write("home/.lunaric/vm/install/manifest.json", text); }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
};

TEST_F(VmManifest, PathUnderHomeAndNoneWithoutHome) {
  EXPECT_EQ(vm_install_manifest_path(), manifest());
  // With HOME gone there is no path to look at, and both readers must answer "absent" and not
  // fail.
  env_.unset("HOME");
  EXPECT_EQ(vm_install_manifest_path(), std::nullopt);
  EXPECT_FALSE(vm_present());
  EXPECT_EQ(vm_manifest_version_arch().version, std::nullopt);
}

// The two facts are judged one by one: a version of 7 is dropped while the architecture beside it
// is kept. A root that is an array or a string has no members to read. The object without its
// closing brace fails to parse as a whole, so its version "1" is lost too.
TEST_F(VmManifest, OnlyStringMembersOfAnObjectCount) {
  struct Case {
    const char* text;
    std::optional<std::string> version, arch;
  } cases[] = {
      {R"({"version":"2025.03.1","architecture":"aarch64","other":1})", "2025.03.1", "aarch64"},
      {R"({"version":7,"architecture":"x86_64"})", std::nullopt, "x86_64"},
      {R"({"version":"1","architecture":null})", "1", std::nullopt},
      {R"(["version","architecture"])", std::nullopt, std::nullopt},
      {R"("just text")", std::nullopt, std::nullopt},
      {R"({"version":"1")", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    const auto facts = vm_manifest_version_arch();
    EXPECT_EQ(facts.version, c.version) << c.text;
    EXPECT_EQ(facts.architecture, c.arch) << c.text;
    // Presence depends on the kind of file alone, so broken JSON or an empty file still counts as
    // an installed VM.
    EXPECT_TRUE(vm_present()) << "any regular file means installed: " << c.text;
  }
}

TEST_F(VmManifest, OnlyARegularFileCountsAndItsSizeIsCapped) {
  EXPECT_FALSE(vm_present()) << "no file";
  // Makes a directory named manifest.json together with its parents. The later remove deletes only
  // that last directory, so mkfifo finds the parents in place.
  fs::create_directories(manifest());
  EXPECT_FALSE(vm_present()) << "a directory";
  EXPECT_EQ(vm_manifest_version_arch().version, std::nullopt);
  fs::remove(manifest());

  // A FIFO nobody writes to is not read (a reader would wait for ever).
  ASSERT_EQ(::mkfifo(manifest().c_str(), 0600), 0);
  // Both readers answer in one string, so "absent -" proves that the FIFO is neither taken for an
  // installed VM nor read for a version.
  auto run = test_support::run_limited([] {
    auto facts = vm_manifest_version_arch();
    return std::string(vm_present() ? "present" : "absent") + " " + facts.version.value_or("-");
  });
  EXPECT_EQ(run.answer, "absent -") << run.failure;
  fs::remove(manifest());

  // Past 4 MiB the manifest is not read at all; the file still says
  // "installed".
  std::string big = R"({"version":"9","pad":")" + std::string(std::size_t{4} << 20, 'x') + "\"}";
  // The padding alone is 4194304 bytes and the JSON around it adds 24, so the file is just over
  // the cap. It is valid JSON with a string version, which leaves the size as the one reason for
  // the missing version.
  write(big);
  EXPECT_EQ(vm_manifest_version_arch().version, std::nullopt);
  EXPECT_TRUE(vm_present());
  // A small file at the same path is read again at once, so the refusal of the large one is not
  // remembered.
  write(R"({"version":"9"})");
  EXPECT_EQ(vm_manifest_version_arch().version, "9");
}

}  // namespace
}  // namespace app::onboarding
