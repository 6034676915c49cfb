#include "agent/agent/agent.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/commands/dispatcher.hpp"
#include "core/agent/agent_tunnel/tunnel_pid_file.hpp"
#include "support/tessarine_standin.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TessarineStandIn;
using nlohmann::json;
using nlohmann::ordered_json;

const json kTask = {{"id", 7},           {"chat_id", 42},          {"prompt", "check the build"},
                    {"schedule_type", "cron"}, {"schedule_value", "0 9 * * *"}, {"timezone", "UTC"},
                    {"next_run", "2026-12-15T09:00:00Z"}, {"status", "active"}, {"created_at", "2026-12-14T08:00:00Z"}};

// The area started in a home of its own, over a VM supervisor whose state
// the test sets, with the agent settings that enable the in-VM agent.
class AgentArea : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / "config").string())
        .set("XDG_STATE_HOME", (home_ / "state").string());
    home_.write("config/lunaric/vm_settings.json",
                R"({"agent": {"backend": "tessarine"}, "cpus": 2, "tessarine": {"enabled": true}})");
    services_.home = home_.path();
    services_.emit = pages_.emit();
    services_.events = core::events_ring::EventsRing::create();
    services_.vm = core::vm::VmSupervisor::create(core::cli::CliRunner::create(test_support::kFakeLunaric),
                                                  core::vm::StatePaths::default_for_home(home_.path()));
  }
  void TearDown() override { services_.shut_down(); }

  // The page's answer: {"ok": value} or {"err": text}.
  json call(const std::string& command, json args = json::object()) {
    test_support::TestCall c(command, std::move(args), services_.app);
    EXPECT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{agent::commands()})) << command;
    auto reply = c.answer(40s);
    return reply.ok ? json{{"ok", json::parse(reply.body)}} : json{{"err", reply.body}};
  }

  void set_vm(core::models::VmState state) { services_.vm->set_state(std::move(state)); }
  static core::models::VmState running() {
    return core::models::VmState::Running{.pid = ::getpid(), .started_at = core::time::now()};
  }

  bool event_logged(const std::string& message) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& e : services_.events->tail(2000))
        if (e.message == message) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::EventRecorder pages_;
  Services services_{test_support::test_app()};
};

bool kind_is(const ordered_json& state, const char* kind) { return state.value("kind", "") == kind; }

// The commands against the stand-in listening where the tunnel's host end
// would be, with the VM stopped: nothing tunnels, the client goes straight
// to the port.
TEST_F(AgentArea, TheCommandsCarryTheWebApiAndItsErrorsToThePage) {
  TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN, {{"TESSARINE_PASSWORD", "s3cret"}});
  ASSERT_TRUE(agent.command({{"cmd", "add_task"}, {"task", kTask}}));
  home_.write("config/lunaric/agent_api_password", "s3cret\n");
  start(services_, agent.port());

  // Stopped tunnel: the status asks the agent nothing.
  const std::string base = "http://127.0.0.1:" + std::to_string(agent.port());
  EXPECT_EQ(call("get_agent_api_status"),
            (json{{"ok",
                   {{"tunnel", {{"kind", "stopped"}}},
                    {"probe", nullptr},
                    {"authenticated", false},
                    {"base_url", base},
                    {"ws", {{"kind", "stopped"}}}}}}));
  EXPECT_TRUE(agent.requests().empty());

  // A refused password: the client's text, and still not logged in.
  auto refused = call("agent_api_login", {{"password", "wrong"}});
  EXPECT_TRUE(refused.value("err", "").starts_with("login failed: 401 Unauthorized ")) << refused;
  EXPECT_EQ(call("get_agent_api_status")["ok"]["authenticated"], false);

  // The automatic login uses the password setting.
  auto tasks = call("list_scheduled_tasks", {{"statuses", {"active"}}, {"chatId", 42}});
  ASSERT_TRUE(tasks.contains("ok")) << tasks;
  ASSERT_EQ(tasks["ok"].size(), 1u);
  EXPECT_EQ(tasks["ok"][0]["prompt"], "check the build");
  EXPECT_EQ(tasks["ok"][0]["last_run"], nullptr);
  const auto reqs = agent.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["path"], "/api/scheduler/tasks?status=active&chat_id=42");
  EXPECT_EQ(reqs[2]["path"], "/api/auth/login");
  EXPECT_EQ(reqs[2]["body"]["password"], "s3cret");

  EXPECT_EQ(call("pause_scheduled_task", {{"id", 7}}), (json{{"ok", "paused"}}));
  EXPECT_EQ(call("resume_scheduled_task", {{"id", 7}}), (json{{"ok", "active"}}));
  EXPECT_EQ(call("delete_scheduled_task", {{"id", 7}}), (json{{"ok", true}}));
  EXPECT_EQ(call("delete_scheduled_task", {{"id", 7}}), (json{{"ok", false}}));
  EXPECT_EQ(call("pause_scheduled_task"),
            (json{{"err", "invalid args `id` for command `pause_scheduled_task`: command pause_scheduled_task "
                          "missing required key id"}}));

  auto login = call("agent_api_login");
  ASSERT_TRUE(login.contains("ok")) << login;
  EXPECT_EQ(login["ok"]["authenticated"], true);
  // Nothing the page gets holds the password.
  EXPECT_EQ(login.dump().find("s3cret"), std::string::npos);
}

TEST_F(AgentArea, WithTheAgentGoneTheCommandsFailWithTheConnectTexts) {
  test_support::DeadPort nobody;
  const auto port = nobody.port();
  start(services_, port);
  const auto tasks = call("list_scheduled_tasks", {{"statuses", {"active"}}, {"chatId", 42}});
  EXPECT_TRUE(tasks.value("err", "").starts_with("GET /api/scheduler/tasks?status=active&chat_id=42: ")) << tasks;
  EXPECT_TRUE(call("cancel_scheduled_task", {{"id", 3}}).value("err", "").starts_with("login request: "));
  EXPECT_TRUE(call("delete_scheduled_task", {{"id", 3}})
                  .value("err", "")
                  .starts_with("DELETE http://127.0.0.1:" + std::to_string(port) + "/api/scheduler/tasks/3: "));
}

// The exit ends the child the pid file names by its pid and start time
// alone: an ssh spawned a moment before may not show its command line yet.
// A record whose start time is another process's names nobody.
TEST_F(AgentArea, TheExitEndsTheRecordedChildByItsStampAlone) {
  struct Case {
    const char* what;
    bool true_stamp;
  };
  for (const Case c : {Case{"its own stamp", true}, Case{"a stale start time", false}}) {
    Services services{test_support::test_app()};
    services.home = services_.home;
    services.emit = services_.emit;
    services.events = services_.events;
    services.vm = services_.vm;
    start(services, core::terminal_session::fixtures::free_port());
    const auto pid_file = services.app.try_state<AgentApiAppState>()->tunnel->pid_file();
    auto child = core::rt::Child::spawn({.program = "sleep", .args = {"30"}});
    auto stamp = core::agent_tunnel::record_tunnel_child(pid_file, child.pid());
    ASSERT_TRUE(stamp) << c.what;
    if (!c.true_stamp)
      home_.write(fs::relative(pid_file, home_.path()).string(), fmt::format("{} {}\n", stamp->pid, stamp->start_time + 1));
    services.shut_down();
    if (c.true_stamp) {
      EXPECT_EQ(child.wait_blocking().signal, SIGKILL) << c.what;
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(core::agent_tunnel::live_process(child.pid())) << c.what;
      (void)child.signal(SIGKILL);
      (void)child.wait_blocking();
    }
  }
}

// The whole way: the VM runs with the in-VM agent enabled, so the tunnel
// (a real ssh to a real sshd standing in for the VM) forwards to the agent,
// the status carries a health probe, the websocket connects and a frame the
// agent pushes reaches the pages; hibernating the VM ends it all.
TEST_F(AgentArea, TheTunnelFollowsTheVmAndCarriesTheAgentsApiAndEvents) {
  if (::getuid() != 0) GTEST_SKIP() << "the tunnel logs in as root";
  core::terminal_session::fixtures::SshServer sshd(home_);
  ASSERT_TRUE(sshd.start()) << sshd.log();
  TessarineStandIn agent(LUNARIC_TESSARINE_STANDIN);
  home_.write(".lunaric/vm/ssh-port", std::to_string(sshd.port()) + "\n");
  fs::copy_file(sshd.client_key(), home_ / ".lunaric/vm/ssh-key");
  const auto local = core::terminal_session::fixtures::free_port();
  start(services_, local, {.remote_port = agent.port()});

  set_vm(running());
  auto up = pages_.wait_event("agent-api-tunnel", [](const ordered_json& s) { return kind_is(s, "running"); });
  ASSERT_TRUE(up) << sshd.log();
  const pid_t ssh_pid = (*up)["pid"].get<pid_t>();
  EXPECT_EQ((*up)["tunnel_port"], local);
  EXPECT_TRUE(event_logged("vm.state → Running"));

  ASSERT_TRUE(pages_.wait_event("agent-ws-state", [](const ordered_json& s) { return kind_is(s, "connected"); }));
  // The forward may take a moment to accept after ssh starts.
  json status;
  for (int i = 0; i < 100; ++i) {
    status = call("get_agent_api_status")["ok"];
    if (!status["probe"].is_null()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status["tunnel"]["kind"], "running");
  EXPECT_EQ(status["probe"]["ok"], true);
  EXPECT_EQ(status["probe"]["status_code"], 200);
  EXPECT_EQ(status["ws"]["kind"], "connected");

  const json frame = {{"type", "event"}, {"event", "chat"}, {"payload", {{"text", "hello from the VM"}}}};
  ASSERT_TRUE(agent.command({{"cmd", "ws_push"}, {"frame", frame}}));
  auto pushed = pages_.wait_event("agent-ws-event", [](const ordered_json& e) {
    return e.contains("raw") && e["raw"].value("event", "") == "chat";
  });
  ASSERT_TRUE(pushed);
  EXPECT_EQ(json::parse(pushed->dump()), (json{{"raw", frame}}));

  set_vm(core::models::VmState::Paused{.pid = ::getpid(), .started_at = core::time::now()});
  EXPECT_TRUE(pages_.wait_event("agent-api-tunnel", [](const ordered_json& s) { return kind_is(s, "stopped"); }));
  EXPECT_TRUE(event_logged("vm.state → Hibernated"));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !core::agent_tunnel::live_process(ssh_pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "ssh " << ssh_pid << " still runs";
  EXPECT_TRUE(pages_.wait_event("agent-ws-state", [](const ordered_json& s) { return kind_is(s, "stopped"); }));

  // Running again, then the program ends: its exit clean-up ends the ssh.
  set_vm(running());
  auto again = pages_.wait_event("agent-api-tunnel", [ssh_pid](const ordered_json& s) {
    return kind_is(s, "running") && s["pid"].get<pid_t>() != ssh_pid;
  });
  ASSERT_TRUE(again);
  const pid_t second = (*again)["pid"].get<pid_t>();
  services_.shut_down();
  gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !core::agent_tunnel::live_process(second);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "ssh " << second << " outlived the exit";
  // This process goes on: switch the tunnel off before its supervisor
  // starts another ssh.
  set_vm(core::models::VmState::Stopped{});
  auto tunnel = services_.app.try_state<AgentApiAppState>()->tunnel;
  for (int i = 0; i < 500 && !std::holds_alternative<core::agent_tunnel::TunnelStopped>(tunnel->current()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::holds_alternative<core::agent_tunnel::TunnelStopped>(tunnel->current()));
}

}  // namespace
}  // namespace app::agent
