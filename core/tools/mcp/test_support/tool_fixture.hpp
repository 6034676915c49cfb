// What the tests of the tool handlers share: a home of their own with the
// stand-in CLI, an McpDeps over real services (a CliRunner, a
// ProjectsCatalog over a temporary projects root, an EventsRing, the two
// channels with one receiver each), a way to call a handler and read its
// answer in one line, and the event log's lines. Fixtures of their own add
// the VM (vm_chat_fixture.hpp) or the stand-in's run record
// (project_tools_fixture.hpp). Header only, for the test program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/services/cli/cli_runner.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/tools/mcp/deps.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/tool.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::mcp::testing {

namespace fs = std::filesystem;
using models::ChatNotification;
using models::NavigationRequest;

// The id of every call a test makes.
inline constexpr int kCallId = 7;

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_CACHE_HOME", (home_ / ".cache").string())
        .set("XDG_STATE_HOME", (home_ / ".local/state").string())
        .set("XDG_DATA_HOME", (home_ / ".local/share").string())
        .unset("LUNARIC_REPO_URL")
        .unset("LUNARIC_VM_DIR");
    fs::create_directories(root());
  }

  fs::path root() const { return home_ / "Projects"; }

  // A project directory `name` under the root with `yaml` as lunaric.yaml
  // (not yet catalogued: call rescan()).
  fs::path project(const std::string& name, const std::string& yaml = "name: x\n") {
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "lunaric.yaml", std::ios::binary) << yaml;
    return dir;
  }

  // Project directories named `names` under the root, then one rescan.
  void add_projects(const std::vector<std::string>& names) {
    for (const auto& name : names) project(name);
    rescan();
  }

  // Reads the root and `externals` into the catalogue.
  void rescan(std::vector<fs::path> externals = {}) {
    test_support::finish(deps_.projects->rescan(root(), std::move(externals)));
  }

  Json call(Handler handler, Json args) {
    return test_support::finish(handler(deps_, std::move(args), Id(Json(kCallId))));
  }

  // A tool's answer in one line: the text of its one content item, or
  // "error {code}: {message}". Fails the test when the envelope is not one
  // of the two shapes or does not echo the call's id.
  static std::string outcome(const Json& answer) {
    EXPECT_EQ(answer.value("jsonrpc", ""), "2.0") << answer;
    EXPECT_EQ(answer.value("id", Json()), Json(kCallId)) << answer;
    if (answer.contains("error")) {
      const auto& e = answer["error"];
      EXPECT_EQ(e.size(), 2u) << answer;
      return fmt::format("error {}: {}", e.value("code", 0), e.value("message", ""));
    }
    const auto& content = answer.at("result").at("content");
    EXPECT_EQ(answer.at("result").size(), 1u) << answer;
    EXPECT_EQ(content.size(), 1u) << answer;
    EXPECT_EQ(content.at(0).value("type", ""), "text") << answer;
    return content.at(0).value("text", "");
  }

  // The value a successful answer carries (a failure fails the test).
  static Json value_of(const Json& answer) {
    const std::string text = outcome(answer);
    const Json value = Json::parse(text, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << text;
    return value;
  }

  // The event log, oldest first, as "{category} {level} {message}".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    auto entries = deps_.events->tail(10'000);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      out.push_back(fmt::format("{} {} {}", models::name_of(it->category), models::name_of(it->level), it->message));
    return out;
  }

  // The newest event-log entry as "{category} {level} {message}", or "".
  std::string last_event() const {
    const auto tail = deps_.events->tail(1);
    if (tail.empty()) return "";
    const auto& e = tail.front();
    return fmt::format("{} {} {}", models::name_of(e.category), models::name_of(e.level), e.message);
  }

  std::size_t event_count() const { return deps_.events->tail(100000).size(); }

  std::vector<NavigationRequest> sent_navigation() { return drain<NavigationRequest>(*nav_rx_); }
  std::vector<ChatNotification> sent_notices() { return drain<ChatNotification>(*chat_rx_); }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "fake-cli.scenario"};
  std::shared_ptr<cli::CliRunner> runner_ = cli::CliRunner::create(test_support::kFakeLunaric);
  rt::Broadcast<ChatNotification>::Sender chat_tx_ = rt::Broadcast<ChatNotification>::channel(64);
  rt::Broadcast<NavigationRequest>::Sender nav_tx_ = rt::Broadcast<NavigationRequest>::channel(64);
  // Reset by a test that wants a channel without receivers.
  std::optional<rt::Broadcast<ChatNotification>::Receiver> chat_rx_{chat_tx_.subscribe()};
  std::optional<rt::Broadcast<NavigationRequest>::Receiver> nav_rx_{nav_tx_.subscribe()};
  McpDeps deps_{
      .vm = nullptr,
      .projects = projects::ProjectsCatalog::create(runner_),
      .usb = nullptr,
      .cli = runner_,
      .chat_tx = chat_tx_,
      .nav_tx = nav_tx_,
      .events = events_ring::EventsRing::create(),
      .project_runs = nullptr,
      .workspace_root = home_.path().string(),
      .targets_cache = std::make_shared<TargetsCache>(),
      .followups = std::make_shared<Followups>(),
      .serial_monitors = nullptr,
  };

 private:
  template <typename T>
  static std::vector<T> drain(typename rt::Broadcast<T>::Receiver& rx) {
    std::vector<T> out;
    while (auto r = rx.try_recv()) {
      auto* v = std::get_if<T>(&*r);
      if (!v) {
        ADD_FAILURE() << "the channel lagged or closed";
        break;
      }
      out.push_back(std::move(*v));
    }
    return out;
  }
};

}  // namespace core::mcp::testing
