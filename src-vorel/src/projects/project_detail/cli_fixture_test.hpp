// What the project detail area's command tests share: a private home and
// configuration directory whose `vm_settings.json` points the CLI lookup at
// the test build's stand-in CLI (which records every run), projects in a
// temporary tree, and the commands called the way the shell calls them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/settings/settings_file.hpp"
#include "projects/project_detail/project_detail.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"
#include "test_support/test_paths.hpp"

namespace app::project_detail {

class CliFixture : public ::testing::Test {
 protected:
  CliFixture() {
    env.set("HOME", (tmp / "home").string())
        .set("XDG_CONFIG_HOME", (tmp / "config").string())
        .set("XDG_CACHE_HOME", (tmp / "cache").string())
        .set("XDG_STATE_HOME", (tmp / "state").string())
        .set("XDG_DATA_HOME", (tmp / "data").string());
    for (const auto& o : core::settings::kCliOverrides) env.unset(std::string(o.variable));
    cli.set("record", record_file().string());
    store_settings({{"cliBinaryOverride", test_support::kFakeLunaric}});
  }

  // Replaces `vm_settings.json` with these members.
  void store_settings(const nlohmann::json& members) const {
    tmp.write("config/lunaric/vm_settings.json", members.dump());
  }

  // A project directory holding `yaml` as its lunaric.yaml.
  std::filesystem::path project(const std::string& name, const std::string& yaml) const {
    tmp.write(name + "/lunaric.yaml", yaml);
    return tmp / name;
  }

  // The command's answer, as the page gets it.
  vorel::Reply invoke(const std::string& command, nlohmann::json args) {
    test_support::TestCall call(command, std::move(args), app);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{project_detail::commands()}))
        << command;
    return call.answer(std::chrono::seconds(30));
  }

  std::filesystem::path record_file() const { return tmp / "record.jsonl"; }

  // The stand-in's runs so far, one JSON object each.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static bool gone_soon(pid_t pid) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!test_support::process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return test_support::process_gone(pid);
  }

  test_support::TempDir tmp;
  test_support::ScopedEnv env;
  test_support::FakeCliScenario cli{env, tmp / "scenario"};
  vorel::App app = test_support::test_app();
};

}  // namespace app::project_detail
