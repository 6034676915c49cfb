#include "services/settings/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/cli/app_state.hpp"
#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/watcher.hpp"
#include "projects/projects/app_state.hpp"
#include "projects/projects/cli_locator.hpp"
#include "foundation/services/services.hpp"
#include "services/settings/bounds.hpp"
#include "services/settings/settings_view.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test_support::TestCall;

// A home of its own whose PATH holds only bin/, where the stand-in CLI is
// linked as `lunaric`: the VM settings use the CLI the locator finds there.
class SettingsCommands : public ::testing::Test {
 protected:
  // The two variables are unset so that the shell running the tests cannot decide the tool
  // server's port or the repository the CLI uses.
  SettingsCommands() {
    fs::create_directories(home_ / "bin");
    fs::create_symlink(test_support::kFakeLunaric, home_ / "bin/lunaric");
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_STATE_HOME", (home_ / ".state").string())
        .set("PATH", (home_ / "bin").string())
        .unset("LUNARIC_MCP_PORT")
        .unset("LUNARIC_REPO_URL");
    cli_.set("record", (home_ / "runs.jsonl").string());
    // The app state shares runner_, so a test sees at once what a command changed in the runner.
    app_.manage(std::make_shared<cli::CliAppState>(cli::CliAppState{runner_}));
  }

  // Sends one command and waits up to 60 seconds for its reply. A command that is not accepted is
  // reported by name, but EXPECT does not return, so the wait still follows.
  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{settings::commands()})) << command;
    return call.answer(60s);
  }

  fs::path settings_file() const { return home_ / ".config/lunaric/vm_settings.json"; }
  // Reads the file afresh at each call. A missing or empty file makes json::parse throw, so a test
  // that expects no file checks fs::exists instead.
  json stored() const {
    std::ifstream in(settings_file());
    return json::parse(in);
  }
  // The argument lists of the stand-in's runs, joined by blanks.
  std::vector<std::string> runs() const {
    // Without a record file the list stays empty, which is how a test shows that the CLI was not
    // run.
    std::vector<std::string> out;
    std::ifstream in(home_ / "runs.jsonl");
    for (std::string line; std::getline(in, line);) {
      std::string joined;
      const json run = json::parse(line);
      for (const auto& a : run.at("args")) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }

  // The order of the members matters: cli_ is built from env_ and home_, and destruction runs
  // backwards, so the directory goes last, after everything that points into it.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "scenario"};
  std::shared_ptr<core::cli::CliRunner> runner_ = core::cli::CliRunner::create(test_support::kFakeLunaric);
  vorel::App app_ = test_support::test_app();
};

// Memory goes to the nearest step of 512 from 1024 up: 1280 lies midway between 1024 and 1536 and
// goes up, 1279 goes down. The inputs near the top of 32 bits show that rounding does not wrap:
// adding half a step to 4294967295 would overflow, yet the result must be 32768.
TEST(VmBounds, TheSettersClampAndRoundAsThePaneShows) {
  struct Case {
    std::uint32_t in, cpus, memory, disk;
  } cases[] = {
      {0, 1, 1024, 8},         {1, 1, 1024, 8},          {2, 2, 1024, 8},
      {12, 12, 1024, 12},      {64, 12, 1024, 64},       {1000, 12, 1024, 1000},
      {1279, 12, 1024, 1024},  {1280, 12, 1536, 1024},   {2047, 12, 2048, 1024},
      {40000, 12, 32768, 1024}, {4000000000u, 12, 32768, 1024}, {4294967295u, 12, 32768, 1024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_cpus(c.in), c.cpus) << c.in;
    EXPECT_EQ(normalize_memory_mib(c.in), c.memory) << c.in;
    EXPECT_EQ(clamp_disk_gib(c.in), c.disk) << c.in;
  }
}

// The CLI and the file must get the same bounded value: 64 CPUs become 12 in both. The hibernation
// delay has no bounds, so 0 passes through, and it goes to the CLI alone; the disk size goes to
// the file alone.
TEST_F(SettingsCommands, EachRuntimeSetterRunsTheCliItNeedsAndStoresItsMember) {
  struct Case {
    const char* command;
    json args;
    const char* cli_run;  // nullptr: the CLI is not run
    const char* member;   // nullptr: nothing stored
    json value;
  } cases[] = {
      {"set_vm_cpus", {{"cpus", 0}}, "vm config set runtime.cpus 1", "cpus", 1},
      {"set_vm_cpus", {{"cpus", 64}}, "vm config set runtime.cpus 12", "cpus", 12},
      {"set_vm_memory_mib", {{"memoryMib", 1280}}, "vm config set runtime.memory_mib 1536", "memoryMiB", 1536},
      {"set_vm_memory_mib", {{"memoryMib", 100}}, "vm config set runtime.memory_mib 1024", "memoryMiB", 1024},
      {"set_vm_disk_size_gib", {{"diskSizeGib", 2}}, nullptr, "diskSizeGiB", 8},
      {"set_vm_hibernate_after_secs", {{"hibernateAfterSecs", 0}}, "vm config set idle.hibernate_after_secs 0",
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Each row starts with neither file, so the comparisons below also prove that no other run was
    // made and no other member written.
    fs::remove(settings_file());
    fs::remove(home_ / "runs.jsonl");
    auto r = invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << c.command << ": " << r.body;
    // The setters return nullptr, which reaches the caller as the JSON text null.
    EXPECT_EQ(r.body, "null");
    if (c.cli_run) EXPECT_EQ(runs(), std::vector<std::string>{c.cli_run}) << c.command;
    else EXPECT_TRUE(runs().empty()) << c.command;
    if (c.member) EXPECT_EQ(stored(), json({{c.member, c.value}})) << c.command;
    else EXPECT_FALSE(fs::exists(settings_file())) << c.command;
  }
}

// The CPU and memory setters write to the CLI before they store, so a failure to find it ends them
// with the file untouched. The disk size needs no CLI and still succeeds.
TEST_F(SettingsCommands, WithoutACliTheCliSettersFailAndStoreNothing) {
  // The runner's CLI would work; the locator finds none.
  fs::remove(home_ / "bin/lunaric");
  for (auto [command, key] : {std::pair{"set_vm_cpus", "cpus"}, {"set_vm_memory_mib", "memoryMib"},
                              {"set_vm_hibernate_after_secs", "hibernateAfterSecs"}}) {
    auto r = invoke(command, {{key, 4}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.body, "`lunaric` CLI not found on PATH — install via Homebrew or run `cargo install lunaric-cli`");
  }
  // One check after the loop covers all three commands, for nothing in between removes the file.
  EXPECT_FALSE(fs::exists(settings_file()));
  auto r = invoke("set_vm_disk_size_gib", {{"diskSizeGib", 20}});
  EXPECT_TRUE(r.ok) << r.body;
  EXPECT_EQ(stored(), json({{"diskSizeGiB", 20}}));
}

// Two sliders moved together: the CLI keeps both values, for it is run once
// at a time (each run rewrites its whole file).
TEST_F(SettingsCommands, TheCliSettersRunOneAtATime) {
  // The delay keeps each configuration run open long enough for the other to start within it, were
  // there no lock to hold it back.
  cli_.set("config.delay.ms", "300");
  const commands::CommandTable table{settings::commands()};
  // Both calls are started before either answer is awaited. The fixture's invoke() would wait for
  // the first and so never let the two overlap. 4608 is nine steps of 512, so rounding leaves it
  // alone.
  TestCall cpus("set_vm_cpus", {{"cpus", 6}}, app_);
  TestCall memory("set_vm_memory_mib", {{"memoryMib", 4608}}, app_);
  ASSERT_TRUE(commands::invoke_handler(cpus.invocation, table));
  ASSERT_TRUE(commands::invoke_handler(memory.invocation, table));
  EXPECT_TRUE(cpus.answer(60s).ok);
  EXPECT_TRUE(memory.answer(60s).ok);
  const json config = json::parse(test_support::TempDir::read(home_ / ".lunaric/fake-cli/vm-config.json"));
  // The default of 0 turns a lost key into a failed comparison that prints the whole
  // configuration, where a plain lookup would throw.
  EXPECT_EQ(config.value("runtime.cpus", 0), 6) << config.dump();
  EXPECT_EQ(config.value("runtime.memory_mib", 0), 4608) << config.dump();
  EXPECT_EQ(stored(), json({{"cpus", 6}, {"memoryMiB", 4608}}));
}

TEST_F(SettingsCommands, ACliThatFailsLeavesTheFileAsItWas) {
  cli_.set("config.set.exit", "2");
  auto r = invoke("set_vm_cpus", {{"cpus", 4}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "lunaric vm config set runtime.cpus 4 exited Some(2)");
  EXPECT_FALSE(fs::exists(settings_file()));
}

// A change has to show in two places: the file, for the next start, and the runner's default
// environment, for the next CLI run. The blanks around the value are gone in both.
TEST_F(SettingsCommands, EnvironmentOverridesAreStoredAndReplaceTheRunnersDefaults) {
  auto r = invoke("set_cli_env_override", {{"key", "cliRepoUrl"}, {"value", "  https://repo.example  "}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(stored()["cliRepoUrl"], "https://repo.example");
  EXPECT_EQ(runner_->default_env_snapshot(), (core::cli::EnvMap{{"LUNARIC_REPO_URL", "https://repo.example"}}));

  // Keys are matched by exact case, so a capital C is enough to be refused.
  r = invoke("set_cli_env_override", {{"key", "CliRepoUrl"}, {"value", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "unknown CLI override key: CliRepoUrl");

  // A value of blanks clears the override: the member stays in the file as null, while the
  // variable leaves the runner's environment altogether instead of being set to an empty string.
  r = invoke("set_cli_env_override", {{"key", "cliRepoUrl"}, {"value", "   "}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_TRUE(stored()["cliRepoUrl"].is_null());
  EXPECT_TRUE(runner_->default_env_snapshot().empty());
}

TEST_F(SettingsCommands, TheCliBinaryMustBeAProgramFile) {
  // This is the CLI the command falls back to at the end. The path is only compared and never run,
  // so no such file has to exist.
  app_.manage(std::make_shared<projects::CliSource>(projects::CliSource{projects::CliSource::Kind::Path, "/launch/lunaric"}));
  // A directory typed on the way to the program is refused, not stored.
  auto r = invoke("set_cli_binary_override", {{"path", home_.path().string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "not a regular file: " + home_.path().string());
  EXPECT_FALSE(fs::exists(settings_file()));
  // A refused path must not reach the live runner either.
  EXPECT_EQ(runner_->binary(), test_support::kFakeLunaric);

  r = invoke("set_cli_binary_override", {{"path", (home_ / "missing").string()}});
  EXPECT_EQ(r.body, "path does not exist: " + (home_ / "missing").string());

  auto program = home_.write("bin/lunaric-dev", "#!/bin/sh\n");
  // The blanks around the path are cut off before it is checked, stored and handed to the runner.
  r = invoke("set_cli_binary_override", {{"path", " " + program.string() + " "}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(stored()["cliBinaryOverride"], program.string());
  EXPECT_EQ(runner_->binary(), program);

  // Cleared: back to the CLI chosen at launch.
  r = invoke("set_cli_binary_override", {{"path", nullptr}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_TRUE(stored()["cliBinaryOverride"].is_null());
  EXPECT_EQ(runner_->binary(), "/launch/lunaric");
}

// The link named dangling exists but its target does not, and the refusal shows that the check
// follows links. Trimming takes only the outer blanks, so the one inside "work dir" stays. Blanks
// alone count as null and clear the setting. No projects state is managed here, so setting the
// location has to work without a catalog to rescan.
TEST_F(SettingsCommands, PathsAreCheckedTrimmedAndStored) {
  fs::create_directory(home_ / "work dir");
  fs::create_symlink(home_ / "gone", home_ / "dangling");
  struct Case {
    const char* command;
    const char* key;
    json input;
    const char* member;
    json stored;       // null when cleared
    std::string fail;  // the failure, else empty
  } cases[] = {
      {"set_projects_location", "path", "  " + (home_ / "work dir").string() + " ", "projectsLocation",
       (home_ / "work dir").string(), ""},
      {"set_projects_location", "path", "  ", "projectsLocation", nullptr, ""},
      {"set_vm_dir_override", "path", (home_ / "dangling").string(), "vmDirOverride", nullptr,
       "path does not exist: " + (home_ / "dangling").string()},
      {"set_vm_dir_override", "path", nullptr, "vmDirOverride", nullptr, ""},
      {"set_preferred_terminal", "bundlePath", "no-such-terminal-program", "preferredTerminalBundlePath", nullptr,
       "path does not exist: no-such-terminal-program"},
  };
  for (const auto& c : cases) {
    fs::remove(settings_file());
    auto r = invoke(c.command, {{c.key, c.input}});
    // A refused value must leave no file at all, not even one holding null for the member.
    if (!c.fail.empty()) {
      EXPECT_FALSE(r.ok) << c.command;
      EXPECT_EQ(r.body, c.fail);
      EXPECT_FALSE(fs::exists(settings_file())) << c.command;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.command << ": " << r.body;
    // Comparing the whole document shows that the command wrote its own member and no other.
    EXPECT_EQ(stored(), json({{c.member, c.stored}})) << c.command;
  }
}

TEST_F(SettingsCommands, ANewProjectsLocationIsScannedBeforeTheAnswer) {
  namespace cp = core::projects;
  auto catalog = cp::ProjectsCatalog::create(runner_);
  auto watcher = cp::ProjectsWatcher::create(catalog);
  app_.manage(std::make_shared<projects::ProjectsAppState>(projects::ProjectsAppState{catalog, watcher}));
  // A directory holding a lunaric.yaml counts as a project; the location itself is its parent.
  home_.write("elsewhere/demo/lunaric.yaml", "name: demo\n");

  auto r = invoke("set_projects_location", {{"path", (home_ / "elsewhere").string()}});
  ASSERT_TRUE(r.ok) << r.body;
  // The snapshot is taken without any waiting, so this fails if the command answers before its
  // scan is done.
  auto now = catalog->snapshot();
  ASSERT_EQ(now.projects.size(), 1u);
  EXPECT_EQ(now.projects[0].path, home_ / "elsewhere" / "demo");
  EXPECT_FALSE(now.is_loading);

  // Cleared: the default root, made when missing, is the one in use.
  r = invoke("set_projects_location", {{"path", nullptr}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_TRUE(fs::is_directory(home_ / "Lunaric" / "Projects"));
  EXPECT_TRUE(catalog->snapshot().projects.empty());
  // The watcher is closed while the home still exists; the fixture removes the directory only
  // after the test body.
  watcher->close();
}

TEST_F(SettingsCommands, TheViewJoinsTheCliTheFileTheDiskAndTheHost) {
  home_.write(".config/lunaric/vm_settings.json",
              R"({"cpus": 2, "memoryMiB": 2048, "diskSizeGiB": 30, "projectsLocation": "/p", "cliRepoUrl": "u",)"
              R"( "externalProjects": ["/a", "/b", "/c"], "agent": {"x": 1}})");
  // The checks further down still find /p, the three external projects and the repository from the
  // file above, so storing one member must keep all the others.
  ASSERT_TRUE(invoke("set_vm_cpus", {{"cpus", 6}}).ok);  // the CLI now holds 6, the file too
  // 8 GiB and one byte: rounded up.
  fs::create_directories(home_ / ".lunaric/vm");
  { std::ofstream(home_ / ".lunaric/vm/var.btrfs"); }
  // resize_file sets the length without the test writing 8 GiB of data.
  fs::resize_file(home_ / ".lunaric/vm/var.btrfs", (std::uint64_t{8} << 30) + 1);
  env_.set("LUNARIC_MCP_PORT", "8080");

  auto r = invoke("get_settings_view", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  // ordered_json keeps the keys as they were sent; plain json would sort them and hide a change of
  // order.
  auto view = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"vm", "paths", "cli_overrides", "mcp"}));
  EXPECT_EQ(view["vm"]["cpus"], 6);
  EXPECT_EQ(view["vm"]["memory_mib"], 4096) << "the CLI's value wins over the file's";
  EXPECT_EQ(view["vm"]["hibernate_after_secs"], 60);
  EXPECT_EQ(view["vm"]["disk_size_gib"], 30);
  EXPECT_EQ(view["vm"]["current_var_disk_gib"], 9);
  // The host differs from machine to machine, so only a lower limit can be checked.
  EXPECT_GE(view["vm"]["host"]["logical_cpus"].get<int>(), 1);
  EXPECT_EQ(view["vm"]["bounds"].dump(),
            R"({"cpu_min":1,"cpu_max":12,"memory_mib_min":1024,"memory_mib_max":32768,"memory_mib_step":512,)"
            R"("disk_gib_min":8,"disk_gib_max":1024})");
  EXPECT_EQ(view["paths"]["projects_location"], "/p");
  EXPECT_EQ(view["paths"]["external_projects_count"], 3);
  EXPECT_EQ(view["paths"]["settings_file"], settings_file().string());
  EXPECT_EQ(view["paths"]["vm_state_root"], (home_ / ".lunaric/vm").string());
  EXPECT_EQ(view["paths"]["events_log"], (home_ / ".state/lunaric/events.log").string());
  EXPECT_EQ(view["cli_overrides"]["repo_url"], "u");
  EXPECT_TRUE(view["cli_overrides"]["binary_override"].is_null());
  // The port the tool server really uses.
  EXPECT_EQ(view["mcp"].dump(), R"({"url":"http://127.0.0.1:8080/mcp","port":8080})");
}

// One member of the wrong type spoils the whole record, so the projects location comes out null
// although it is well formed. With no CLI to ask and no disk image made, every value of the VM
// that has to be read is null too, while the port falls back to its default.
TEST_F(SettingsCommands, AnUnreadableFileAndNoCliGiveNullsNotAFailure) {
  fs::remove(home_ / "bin/lunaric");
  home_.write(".config/lunaric/vm_settings.json", R"({"cpus": "four", "projectsLocation": "/p"})");
  auto r = invoke("get_settings_view", json::object());
  ASSERT_TRUE(r.ok) << r.body;
  auto view = json::parse(r.body);
  for (const char* k : {"cpus", "memory_mib", "hibernate_after_secs", "disk_size_gib", "current_var_disk_gib"})
    EXPECT_TRUE(view["vm"][k].is_null()) << k;
  EXPECT_TRUE(view["paths"]["projects_location"].is_null());
  EXPECT_EQ(view["paths"]["external_projects_count"], 0);
  EXPECT_EQ(view["mcp"]["port"], 11551);
}

// The override is read from the user's own record, and only from a record
// that reads as a whole.
TEST_F(SettingsCommands, TheStoredCliBinaryComesFromAWholeRecordInTheUsersConfiguration) {
  auto program = home_.write("bin/lunaric-dev", "#!/bin/sh\n");
  struct Case {
    std::string record;
    std::optional<fs::path> found;
  } cases[] = {
      {R"({"cpus": 4, "cliBinaryOverride": ")" + program.string() + R"("})", program},
      {R"({"cpus": "four", "cliBinaryOverride": ")" + program.string() + R"("})", std::nullopt},
      {R"({"cliBinaryOverride": null})", std::nullopt},
  };
  // The function keeps nothing between calls, so rewriting the record is enough to go from row to
  // row. In the second row a bad cpus value hides an override that is valid in itself.
  for (const auto& c : cases) {
    home_.write(".config/lunaric/vm_settings.json", c.record);
    EXPECT_EQ(read_cli_binary_override(), c.found) << c.record;
  }
}

// A single byte already counts as 1 GiB, exactly 8 GiB stay 8, and one byte more gives 9.
TEST(DiskSize, WholeGibRoundedUp) {
  test_support::TempDir dir;
  struct Case {
    std::uint64_t bytes;
    std::uint32_t gib;
  } cases[] = {{0, 0}, {1, 1}, {std::uint64_t{8} << 30, 8}, {(std::uint64_t{8} << 30) + 1, 9}};
  auto image = dir / "var.btrfs";
  for (const auto& c : cases) {
    { std::ofstream(image, std::ios::trunc); }
    fs::resize_file(image, c.bytes);
    EXPECT_EQ(disk_size_gib_rounded_up(image), c.gib) << c.bytes;
  }
  // A missing image gives nothing, which differs from the 0 of an empty one.
  EXPECT_EQ(disk_size_gib_rounded_up(dir / "missing"), std::nullopt);
}

// Only the CLI and VM areas are filled in, which is all that install uses. " beta " must arrive
// trimmed, and the null directory override must pass without effect.
TEST(SettingsInstall, TheStoredCliOverridesReachTheRunnerAtStartUp) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / ".config").string()).unset("LUNARIC_DISTRO_CHANNEL");
  home.write(".config/lunaric/vm_settings.json", R"({"cliDistroChannel": " beta ", "vmDirOverride": null})");
  Services services(test_support::test_app());
  services.cli = core::cli::CliRunner::create(test_support::kFakeLunaric);
  services.vm = core::vm::VmSupervisor::create(services.cli, core::vm::StatePaths::default_for_home(home.path()));
  install(services);
  EXPECT_EQ(services.cli->default_env_snapshot(), (core::cli::EnvMap{{"LUNARIC_DISTRO_CHANNEL", "beta"}}));
}

}  // namespace
}  // namespace app::settings
