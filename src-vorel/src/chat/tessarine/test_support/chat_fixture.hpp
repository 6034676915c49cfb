// The agent chat installed for a test in a home of its own, over the ACP
// test agent (tests/fakes/acp/agent.mjs, whose path the including test gets
// as LUNARIC_ACP_AGENT): as a local adapter, or behind a stand-in `ssh` for
// the in-VM agent. Pages' events are recorded; the agent's record file is
// read back.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "chat/tessarine/tessarine.hpp"
#include "test_support/test_paths.hpp"

namespace app::tessarine::chat_test {

using nlohmann::json;
using nlohmann::ordered_json;

// Polls `done` for up to `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ChatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / "config").string())
        .set("XDG_STATE_HOME", (home_ / "state").string())
        .set("ACP_FAKE_RECORD", (home_ / "record.jsonl").string())
        .set("ACP_FAKE_SESSIONS", (home_ / "sessions.json").string());
    services_->home = home_.path();
    // The chat's tasks outlive the test (the services stay managed by the
    // application they belong to): once the test is over their events go
    // nowhere, never to the recorder the fixture has destroyed.
    services_->emit = [gate = gate_, record = pages_.emit()](std::string_view name, const ordered_json& payload) {
      std::lock_guard lock(gate->mu);
      if (gate->open) record(name, payload);
    };
    services_->vm = core::vm::VmSupervisor::create(core::cli::CliRunner::create(::test_support::kFakeLunaric),
                                                   core::vm::StatePaths::default_for_home(home_.path()));
    services_->app.manage(services_);
  }
  void TearDown() override {
    services_->shut_down();
    std::lock_guard lock(gate_->mu);
    gate_->open = false;
  }

  void select_settings(const json& agent, const json& tessarine = json::object()) {
    home_.write("config/lunaric/vm_settings.json", json{{"agent", agent}, {"tessarine", tessarine}}.dump());
  }
  void select_local_adapter(const char* backend = "claude-code") {
    select_settings({{"backend", backend},
                     {"adapters", {{backend, {{"command", "node"}, {"args", {LUNARIC_ACP_AGENT}}}}}}});
  }
  // The in-VM agent, reached through an `ssh` that runs the test agent.
  void select_vm_agent(bool enabled) {
    select_settings({{"backend", "tessarine"}}, {{"enabled", enabled}});
    if (std::filesystem::exists(home_ / "bin/ssh")) return;
    const auto ssh = home_.write("bin/ssh", std::string("#!/bin/sh\nexec node '") + LUNARIC_ACP_AGENT + "'\n");
    ::chmod(ssh.c_str(), 0755);
    home_.write(".lunaric/vm/ssh-port", "2222\n");
    const char* path = std::getenv("PATH");
    env_.set("PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // The chat's area as the application installs it.
  std::shared_ptr<TessarineAppState> install() {
    start(*services_, std::make_shared<const TessarinePaths>(TessarinePaths::default_for_home(home_.path())));
    auto state = services_->app.try_state<TessarineAppState>();
    EXPECT_NE(state, nullptr);
    return state;
  }
  bool ready(const TessarineAppState& state) {
    return eventually([&] { return state.acp->current_status() == AcpStatus::ready(); });
  }

  // The page's answer to one command of `table`: {"ok": value} or {"err": text}.
  json call(const commands::CommandTable& table, const std::string& command, json args = json::object(),
            std::chrono::seconds wait = std::chrono::seconds(40)) {
    ::test_support::TestCall c(command, std::move(args), services_->app);
    EXPECT_TRUE(commands::invoke_handler(c.invocation, table)) << command;
    auto reply = c.answer(wait);
    return reply.ok ? json{{"ok", json::parse(reply.body)}} : json{{"err", reply.body}};
  }

  bool page_gets(const std::function<bool(const ordered_json&)>& match) {
    return pages_.wait_event("chat-event", match).has_value();
  }
  bool page_gets_status(const char* text) {
    return page_gets([text](const ordered_json& p) {
      return p.value("type", "") == "status_line" && p.value("text", "") == text;
    });
  }
  // The chat payloads of one type, in order.
  std::vector<ordered_json> of_type(const char* type) {
    std::vector<ordered_json> out;
    const auto count = pages_.names().size();
    for (std::size_t i = 0; i < count; ++i) {
      auto p = pages_.payload(i);
      if (p.value("type", "") == type) out.push_back(std::move(p));
    }
    return out;
  }

  // What the test agent recorded, one value per line.
  std::vector<json> records() {
    std::vector<json> out;
    std::ifstream in(home_ / "record.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // The params of each request `method` the agent received.
  std::vector<json> requests(const std::string& method) {
    std::vector<json> out;
    for (auto& r : records())
      if (r.value("request", "") == method) out.push_back(r["params"]);
    return out;
  }
  std::size_t launches() {
    std::size_t n = 0;
    for (auto& r : records()) n += r.contains("launch");
    return n;
  }

  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  ::test_support::TempDir home_;
  ::test_support::ScopedEnv env_;
  ::test_support::EventRecorder pages_;
  std::shared_ptr<Services> services_ = std::make_shared<Services>(::test_support::test_app());
};

}  // namespace app::tessarine::chat_test
