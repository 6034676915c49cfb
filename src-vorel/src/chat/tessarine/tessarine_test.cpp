#include "chat/tessarine/tessarine.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/agent/agent_adapters/agent_adapters.hpp"
#include "core/tools/mcp/port.hpp"
#include "core/chat/tessarine/saved_session.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "support/rt_test.hpp"
#include "chat/tessarine/chat_messages.hpp"
#include "chat/tessarine/test_support/chat_fixture.hpp"

namespace app::tessarine {
namespace {

namespace fs = std::filesystem;
namespace ev = core::tessarine::acp_event;
using core::models::VmState;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

using chat_test::eventually;

class TessarineChat : public chat_test::ChatFixture {
 protected:
  void chat_send(json msg) {
    const auto reply = call(commands::CommandTable{commands()}, "chat_send", {{"msg", std::move(msg)}});
    EXPECT_EQ(reply, json({{"ok", nullptr}}));
  }
  // Where the first payload matching `match` came, or -1.
  long index_of(const std::function<bool(const ordered_json&)>& match) {
    const auto count = pages_.names().size();
    for (std::size_t i = 0; i < count; ++i)
      if (match(pages_.payload(i))) return static_cast<long>(i);
    return -1;
  }
  void set_vm(VmState state) { services_->vm->set_state(std::move(state)); }
  static VmState running(std::int32_t pid, core::time::UtcTime at) { return VmState::Running{pid, at}; }
};

TEST_F(TessarineChat, ALocalAdapterStartsAtInstallAndAnswersAPrompt) {
  select_local_adapter();
  // The tool server bound elsewhere than its default: the agent is told.
  core::mcp::record_port_in_force(45871);
  auto state = install();
  ASSERT_TRUE(page_gets_status("ready"));
  const auto fresh = requests("session/new");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["mcpServers"][0]["url"], "http://127.0.0.1:45871/mcp") << fresh[0];

  chat_send({{"type", "ready"}});
  EXPECT_TRUE(page_gets([](const ordered_json& p) {
    return p.value("type", "") == "session_start" && p.value("backend", "") == "claude-code";
  }));

  chat_send({{"type", "send"}, {"text", "  hello  "}});
  ASSERT_TRUE(page_gets([](const ordered_json& p) { return p.value("type", "") == "agent_end"; }));
  const long thinking = index_of([](const ordered_json& p) { return p.dump() == R"({"type":"thinking"})"; });
  const long status = index_of([](const ordered_json& p) { return p.dump() == R"({"text":"Thinking…","type":"status"})"; });
  const long chunk =
      index_of([](const ordered_json& p) { return p.dump() == R"({"text":"  hello  ","type":"agent_chunk"})"; });
  const long end =
      index_of([](const ordered_json& p) { return p.dump() == R"({"stop_reason":"end_turn","type":"agent_end"})"; });
  EXPECT_TRUE(thinking >= 0 && thinking < status && status < chunk && chunk < end)
      << thinking << " " << status << " " << chunk << " " << end;
  EXPECT_EQ(requests("session/prompt").at(0)["prompt"][0]["text"], "  hello  ");
  EXPECT_TRUE(eventually([&] { return state->acp->current_status() == AcpStatus::ready(); }));

  // The VM's state does not concern a local adapter.
  test_support::finish(apply_vm_state(state->acp, VmState::Stopped{}));
  EXPECT_EQ(state->acp->current_status(), AcpStatus::ready());
  EXPECT_EQ(launches(), 1u);
}

// The exit steps run last installed first: areas installed before the chat
// (the terminal sessions among them) close down after its agent is stopped.
TEST_F(TessarineChat, AtExitTheAgentIsStoppedBeforeEarlierAreasCloseDown) {
  select_local_adapter();
  std::optional<AcpStatus> seen;
  std::shared_ptr<TessarineAcp> acp;
  services_->at_exit("an earlier area", [&] { seen = acp->current_status(); });
  acp = install()->acp;
  ASSERT_TRUE(ready(*services_->app.try_state<TessarineAppState>()));
  services_->shut_down();
  EXPECT_EQ(seen, AcpStatus::closed());
}

// Every chunk of a burst reaches the page, in order: the forwarder keeps up
// with the client, which then holds the agent's output back rather than
// dropping any.
TEST_F(TessarineChat, AFloodOfChunksReachesThePageWhole) {
  select_local_adapter();
  install();
  ASSERT_TRUE(page_gets_status("ready"));
  constexpr int kChunks = 5000;
  chat_send({{"type", "send"}, {"text", json{{"steps", {{{"flood", kChunks}}}}}.dump()}});
  ASSERT_TRUE(page_gets([](const ordered_json& p) { return p.value("type", "") == "agent_end"; }));
  const auto chunks = of_type("agent_chunk");
  ASSERT_EQ(chunks.size(), std::size_t(kChunks));
  for (int i = 0; i < kChunks; ++i) ASSERT_EQ(chunks[i]["text"], "c" + std::to_string(i)) << i;
}

TEST_F(TessarineChat, ResetClearsTwiceAndOpensANewSession) {
  select_local_adapter();
  auto state = install();
  ASSERT_TRUE(page_gets_status("ready"));
  const auto first = state->acp->current_session_id();
  ASSERT_TRUE(first);
  auto log = services_->vm->subscribe_log();

  chat_send({{"type", "reset"}});
  ASSERT_TRUE(eventually([&] { return requests("session/new").size() == 2; }));
  ASSERT_TRUE(eventually([&] {
    return state->acp->current_status() == AcpStatus::ready() && state->acp->current_session_id() != first;
  }));
  EXPECT_TRUE(eventually([&] { return of_type("clear").size() == 2; })) << of_type("clear").size();
  EXPECT_TRUE(requests("session/load").empty()) << "the saved session was forgotten";
  EXPECT_EQ(core::tessarine::read_saved_session_id(state->paths->session_id_file), state->acp->current_session_id());

  const bool logged = test_support::finish([](auto rx) -> core::rt::Task<bool> {
    for (;;) {
      auto item = co_await rx.recv();
      auto* entry = std::get_if<core::models::LoggedEvent>(&item);
      if (!entry) continue;
      if (entry->message == "chat reset — restarting session")
        co_return entry->category == core::models::LogCategory::Agent && entry->level == core::models::LogLevel::Info &&
            !entry->ephemeral;
    }
  }(std::move(log)));
  EXPECT_TRUE(logged);
}

// With the in-VM agent selected the VM's state starts and stops it: each
// state that differs from the last one applied, once.
TEST_F(TessarineChat, TheVmStateStartsAndStopsTheInVmAgent) {
  select_vm_agent(true);
  auto state = install();
  auto& acp = *state->acp;
  const auto t1 = core::time::now();
  set_vm(running(100, t1));
  ASSERT_TRUE(eventually([&] { return acp.current_status() == AcpStatus::ready(); }));
  EXPECT_EQ(launches(), 1u);

  // Stopped behind its back, then the same VM state again: not applied.
  test_support::finish(acp.stop());
  set_vm(running(100, t1));
  // Hibernated, then running with a new pid: stopped, then started.
  set_vm(VmState::Paused{100, t1});
  set_vm(running(200, core::time::now()));
  ASSERT_TRUE(eventually([&] { return acp.current_status() == AcpStatus::ready() && launches() >= 2; }));
  // Everything published before has been applied once this stop shows.
  set_vm(VmState::Stopping{});
  ASSERT_TRUE(eventually([&] { return acp.current_status() == AcpStatus::closed(); }));
  EXPECT_EQ(launches(), 2u);
  EXPECT_TRUE(page_gets_status("ready"));

  // Disabled: a running VM starts nothing.
  select_vm_agent(false);
  test_support::finish(apply_vm_state(state->acp, running(300, core::time::now())));
  EXPECT_EQ(acp.current_status(), AcpStatus::closed());
  EXPECT_EQ(launches(), 2u);

  // Enabled, and already ready: no restart for another running state.
  select_vm_agent(true);
  test_support::finish(apply_vm_state(state->acp, running(400, core::time::now())));
  ASSERT_EQ(acp.current_status(), AcpStatus::ready());
  test_support::finish(apply_vm_state(state->acp, running(500, core::time::now())));
  EXPECT_EQ(launches(), 3u);
}

// A VM state applied while the backend changes to a local adapter reads
// the settings before the change or after it: one read before and acting
// after would stop the adapter just started.
TEST_F(TessarineChat, AVmStateAppliedDuringABackendChangeLeavesTheNewAdapterRunning) {
  select_vm_agent(true);
  auto state = install();
  std::vector<std::future<void>> applied;
  for (int i = 0; i < 64; ++i)
    applied.push_back(boost::asio::co_spawn(core::rt::executor(), apply_vm_state(state->acp, VmState::Stopped{}),
                                            boost::asio::use_future));
  select_local_adapter();
  test_support::finish(apply_agent_settings(*state, current_agent_settings()));
  for (auto& f : applied) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(ready(*state)) << static_cast<int>(state->acp->current_status().kind);
  EXPECT_EQ(state->acp->current_status(), AcpStatus::ready());
  EXPECT_EQ(launches(), 1u);
}

// An agent already running at install: started at once.
TEST_F(TessarineChat, AVmRunningAtInstallGetsTheAgentStarted) {
  select_vm_agent(true);
  set_vm(running(100, core::time::now()));
  install();
  EXPECT_TRUE(page_gets_status("ready"));
}

// Behind the client's backpressure the forwarder should never fall behind;
// if it does, the loss is said on standard error, and what is left goes on.
TEST(TessarineForwarding, EventsLostByALaggingForwarderAreReported) {
  test_support::EventRecorder pages;
  std::optional<core::rt::Broadcast<AcpEvent>::Receiver> rx;
  {
    auto tx = core::rt::Broadcast<AcpEvent>::channel(4);
    rx.emplace(tx.subscribe());
    for (int i = 0; i < 10; ++i) tx.send(ev::AgentChunk{"c" + std::to_string(i)});
  }
  testing::internal::CaptureStderr();
  test_support::finish(forward_acp_events(pages.emit(), std::move(*rx)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[chat] 6 chat events lost"), std::string::npos) << err;
  ASSERT_EQ(pages.names().size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pages.payload(i)["text"], "c" + std::to_string(6 + i));
}

TEST(TessarineForwarding, TheStatusGoesOutAtOnceThenAtEachChange) {
  test_support::EventRecorder pages;
  std::optional<core::rt::Watch<AcpStatus>::Receiver> rx;
  {
    core::rt::Watch<AcpStatus> status(AcpStatus::launching());
    rx.emplace(status.subscribe());
    core::rt::spawn(forward_acp_status(pages.emit(), std::move(*rx)));
    EXPECT_EQ(pages.text(0), R"({"text":"connecting…","type":"status_line"})");
    status.send(AcpStatus::error("ssh failed to launch: x"));
    EXPECT_EQ(pages.text(1), R"({"text":"error: ssh failed to launch: x","type":"status_line"})");
  }
  EXPECT_TRUE(pages.released()) << "the task ends with the client";
}

// The transport follows the selected backend and the adapter's settings.
TEST(TessarineTransport, TheSettingsGiveTheTransport) {
  using core::agent_settings::AgentBackend;
  using core::agent_settings::AgentSettings;
  using core::agent_settings::LocalAdapterSettings;
  using core::tessarine::LocalAcpConfig;

  EXPECT_EQ(transport_from_settings(AgentSettings{}), AcpTransport::vm());

  AgentSettings claude;
  claude.backend = AgentBackend::ClaudeCode;
  claude.adapters["claude-code"] = LocalAdapterSettings{.command = "node",
                                                        .args = std::vector<std::string>{"a.js", "--x"},
                                                        .working_dir = "/work dir",
                                                        .strip_api_key = false,
                                                        .model = "  opus  "};
  EXPECT_EQ(transport_from_settings(claude),
            AcpTransport::local_adapter(LocalAcpConfig{.command = "node",
                                                       .args = {"a.js", "--x"},
                                                       .working_dir = fs::path("/work dir"),
                                                       .model = "opus",
                                                       .strip_api_key = false}));

  // The codex adapter's own defaults; the other adapter's settings unused.
  AgentSettings codex;
  codex.backend = AgentBackend::Codex;
  codex.adapters["claude-code"] = claude.adapters["claude-code"];
  const auto t = transport_from_settings(codex);
  ASSERT_TRUE(t.is_local());
  const auto& row = core::agent_adapters::for_backend(AgentBackend::Codex);
  EXPECT_EQ(t.local->command, row.default_command);
  EXPECT_EQ(t.local->model, std::nullopt);
  EXPECT_EQ(t.local->working_dir, std::nullopt);
  EXPECT_EQ(t.local->strip_api_key, row.strip_api_key_default);
}

}  // namespace
}  // namespace app::tessarine
