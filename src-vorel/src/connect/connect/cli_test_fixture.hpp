// What the cloud commands' tests share: a home of their own, the CLI
// stand-in as LUNARIC_CLI_PATH with its scenario, the stand-ins' directory
// (with the `xdg-open` stand-in) first on PATH, and calls through the
// command dispatcher the way the shell makes them. Header only, for tests.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/commands/dispatcher.hpp"
#include "connect/connect/link.hpp"
#include "connect/connect/listings.hpp"
#include "connect/connect/login.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"
#include "test_support/test_paths.hpp"

namespace app::connect::testing {

namespace fs = std::filesystem;

class ConnectFixture : public ::testing::Test {
 protected:
  ConnectFixture() {
    env_.set("HOME", (dir_ / "home").string())
        .set("XDG_CONFIG_HOME", (dir_ / "config").string())
        .set("XDG_CACHE_HOME", (dir_ / "cache").string())
        .set("XDG_DATA_HOME", (dir_ / "data").string())
        .set("XDG_STATE_HOME", (dir_ / "state").string())
        .set("PATH", std::string(test_support::kFakeBinDir) + ":/usr/bin:/bin")
        .set("LUNARIC_CLI_PATH", test_support::kFakeLunaric)
        .unset("FAKE_XDG_OPEN_LOG")
        .unset("FAKE_XDG_OPEN_EXIT");
    for (const auto& o : core::settings::kCliOverrides) env_.unset(std::string(o.variable));
    fs::create_directories(dir_ / "home");
    app_.manage(state_);
  }

  // Calls `command` through the dispatcher and waits for its answer.
  vorel::Reply invoke(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                      std::chrono::seconds wait = std::chrono::seconds(30)) {
    test_support::TestCall call(command, std::move(args), app_);
    static const commands::CommandTable table{listing_commands(), login_commands(), link_commands()};
    EXPECT_TRUE(commands::invoke_handler(call.invocation, table)) << command;
    return call.answer(wait);
  }

  // The user's stored settings (vm_settings.json in the configuration
  // directory).
  void store_settings(const nlohmann::json& settings) {
    dir_.write("config/lunaric/vm_settings.json", settings.dump());
  }

  // The stand-in's record of its invocations, one JSON object each.
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void record_invocations() { cli_.set("record", record_.string()); }

  fs::path credentials() const { return dir_ / "config" / "lunaric-connect" / "credentials.json"; }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, dir_ / "scenario"};
  fs::path record_ = dir_ / "record.jsonl";
  test_support::EventRecorder events_;
  std::shared_ptr<ConnectAppState> state_ = std::make_shared<ConnectAppState>(events_.emit());
  vorel::App app_ = test_support::test_app();
};

// The pid written to `file` by the stand-in's `spawn-child`, waiting for it.
inline pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no pid in " << file;
  return 0;
}

// Whether `pid` has ended (gone, or a zombie nobody reaps), waiting up to
// five seconds for it.
inline bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const auto state = test_support::process_state(pid);
    if (!state || *state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace app::connect::testing
