// What the tests of the CLI-run, project-run and package tools share: a home
// of their own with the stand-in CLI, an McpDeps over a real CliRunner, a
// real ProjectsCatalog over a temporary projects root and an EventsRing, a
// way to call a handler and read its answer, and the event log's lines.
// Header only, for the test program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli/cli_runner.hpp"
#include "core/events_ring/events_ring.hpp"
#include "core/mcp/deps.hpp"
#include "core/mcp/handlers.hpp"
#include "core/mcp/tool.hpp"
#include "core/projects/catalog.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::mcp::testing {

namespace fs = std::filesystem;

inline constexpr int kRunCallId = 11;

class RunFixture : public ::testing::Test {
 protected:
  RunFixture() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_CACHE_HOME", (home_ / ".cache").string())
        .set("XDG_STATE_HOME", (home_ / ".local/state").string())
        .set("XDG_DATA_HOME", (home_ / ".local/share").string())
        .unset("LUNARIC_REPO_URL");
    fs::create_directories(root());
  }

  fs::path root() const { return home_ / "Projects"; }

  // A project directory `name` under the root with a lunaric.yaml of `yaml`.
  fs::path project(const std::string& name, const std::string& yaml = "name: x\n") {
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "lunaric.yaml", std::ios::binary) << yaml;
    return dir;
  }
  // Reads the root into the catalogue.
  void rescan() { test_support::finish(deps_.projects->rescan(root(), {})); }

  Json call(Handler handler, Json args) {
    return test_support::finish(handler(deps_, std::move(args), Id(Json(kRunCallId))));
  }

  // A tool's answer in one line: the text of its one content item, or
  // "error {code}: {message}". Fails the test when the envelope is not one
  // of the two shapes or does not echo the call's id.
  static std::string outcome(const Json& answer) {
    EXPECT_EQ(answer.value("jsonrpc", ""), "2.0") << answer;
    EXPECT_EQ(answer.value("id", Json()), Json(kRunCallId)) << answer;
    if (answer.contains("error")) {
      const auto& e = answer["error"];
      EXPECT_EQ(e.size(), 2u) << answer;
      return fmt::format("error {}: {}", e.value("code", 0), e.value("message", ""));
    }
    const auto& content = answer.at("result").at("content");
    EXPECT_EQ(content.size(), 1u) << answer;
    EXPECT_EQ(content.at(0).value("type", ""), "text") << answer;
    return content.at(0).value("text", "");
  }
  // The value a successful answer carries ("null" parses as null).
  static Json value_of(const Json& answer) { return Json::parse(outcome(answer)); }

  // The event log, oldest first, as "{category} {level} {message}".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    auto entries = deps_.events->tail(10'000);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      out.push_back(fmt::format("{} {} {}", models::name_of(it->category), models::name_of(it->level), it->message));
    return out;
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "fake-cli.scenario"};
  std::shared_ptr<cli::CliRunner> runner_ = cli::CliRunner::create(test_support::kFakeLunaric);
  McpDeps deps_{
      .vm = nullptr,
      .projects = projects::ProjectsCatalog::create(runner_),
      .usb = nullptr,
      .cli = runner_,
      .chat_tx = rt::Broadcast<models::ChatNotification>::channel(64),
      .nav_tx = rt::Broadcast<models::NavigationRequest>::channel(64),
      .events = events_ring::EventsRing::create(),
      .project_runs = nullptr,
      .workspace_root = home_.path().string(),
      .serial_monitors = nullptr,
  };
};

}  // namespace core::mcp::testing
