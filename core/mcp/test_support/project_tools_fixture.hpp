// What the tests of the project, file, target and profile tools share: a
// home of their own with the stand-in CLI (recording its runs), an McpDeps
// over a real ProjectsCatalog of project directories under a temporary
// projects root and a real EventsRing, a way to call a handler and read its
// answer in one line, and the newest event-log entry.
// Header only, for the test program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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
#include "core/rt/broadcast.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::mcp::testing {

namespace fs = std::filesystem;

inline constexpr int kProjectCallId = 11;

class ProjectToolsFixture : public ::testing::Test {
 protected:
  ProjectToolsFixture() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_CACHE_HOME", (home_ / ".cache").string())
        .set("XDG_STATE_HOME", (home_ / ".local/state").string())
        .set("XDG_DATA_HOME", (home_ / ".local/share").string())
        .unset("LUNARIC_REPO_URL");
    cli_.set("record", (home_ / "runs.jsonl").string());
    fs::create_directories(root());
  }

  fs::path root() const { return home_ / "Projects"; }

  // A project directory `name` under the root with `yaml` as lunaric.yaml
  // (not yet catalogued: call rescan()).
  fs::path project(const std::string& name, const std::string& yaml = "name: x\n") {
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "lunaric.yaml") << yaml;
    return dir;
  }

  void rescan(std::vector<fs::path> externals = {}) {
    test_support::finish(deps_.projects->rescan(root(), std::move(externals)));
  }

  Json call(Handler handler, Json args) {
    return test_support::finish(handler(deps_, std::move(args), Id(Json(kProjectCallId))));
  }

  // The answer in one line: the text of its one content item, or
  // "error {code}: {message}". Fails the test when the envelope has neither
  // shape or does not echo the call's id.
  static std::string outcome(const Json& answer) {
    EXPECT_EQ(answer.value("jsonrpc", ""), "2.0") << answer;
    EXPECT_EQ(answer.value("id", Json()), Json(kProjectCallId)) << answer;
    if (answer.contains("error")) {
      const auto& e = answer["error"];
      EXPECT_EQ(e.size(), 2u) << answer;
      return fmt::format("error {}: {}", e.value("code", 0), e.value("message", ""));
    }
    const auto& content = answer.at("result").at("content");
    EXPECT_EQ(content.size(), 1u) << answer;
    return content.at(0).value("text", "");
  }

  // The value a successful answer carries (a failure fails the test).
  static Json value_of(const Json& answer) {
    const std::string text = outcome(answer);
    const Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
  }

  // The newest event-log entry as "{category} {level} {message}", or "".
  std::string last_event() const {
    const auto tail = deps_.events->tail(1);
    if (tail.empty()) return "";
    const auto& e = tail.front();
    return fmt::format("{} {} {}", models::name_of(e.category), models::name_of(e.level), e.message);
  }

  std::size_t event_count() const { return deps_.events->tail(100000).size(); }

  // The stand-in's runs so far: {args, cwd, pid, ...}.
  std::vector<Json> cli_runs() const {
    std::vector<Json> out;
    std::ifstream in(home_ / "runs.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = Json::parse(line, nullptr, false); v.is_object()) out.push_back(v);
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
      .targets_cache = std::make_shared<TargetsCache>(),
      .followups = std::make_shared<Followups>(),
      .serial_monitors = nullptr,
  };
};

}  // namespace core::mcp::testing
