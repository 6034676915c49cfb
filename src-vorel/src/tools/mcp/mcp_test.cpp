/*
 * Checks the bridges, the workspace lookup and the server start-up, from single coroutines up to a
 * real loopback socket. The bridge test drives both forwarders on a stage, so it decides when they
 * run and can make them fall behind. The start-up test calls start() with a one-tool table, speaks
 * HTTP to the server and follows a tool call through the channels to the recorded page events,
 * then shuts the services down. The last test runs serve_and_report alone against an occupied
 * port.
 */
#include "tools/mcp/mcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/services/events_ring/events_ring.hpp"
#include "core/tools/mcp/port.hpp"
#include "core/tools/mcp/test_support/raw_http.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace app::mcp {
namespace {

using namespace std::chrono_literals;
using core::models::ChatLevel;
using core::models::ChatNotification;
using core::models::NavigationRequest;
using nlohmann::json;

TEST(McpBridges, CarryEachValueToThePagesAndSkipWhatWasLost) {
  test_support::Stage stage;
  test_support::StagedEmits chat_emits, nav_emits;
  bool chat_done = false, nav_done = false;
  {
    // Capacity 2 against four sends is what forces the loss: "one" and "two" are overwritten, so
    // each bridge gets a lag report and then the last two values.
    auto chat_tx = core::rt::Broadcast<ChatNotification>::channel(2);
    auto nav_tx = core::rt::Broadcast<NavigationRequest>::channel(2);
    stage.start(test_support::flag_when_done(forward_chat_notifications(chat_emits.emit(), chat_tx.subscribe()),
                                             &chat_done));
    stage.start(test_support::flag_when_done(
        forward_navigation_requests(nav_emits.emit(), nav_tx.subscribe()), &nav_done));
    // Lets both bridges reach their first recv() before anything is sent.
    stage.settle();
    // Four sent while the bridges do not run: the first two are lost.
    for (const char* m : {"one", "two", "three", "four"}) chat_tx.send(ChatNotification(m, ChatLevel::Success, "build"));
    for (const char* p : {"a", "b", "c", "d"}) nav_tx.send(NavigationRequest(NavigationRequest::FocusProject{p}));
    stage.settle();
    // Having drained the channel, the bridge must still be waiting: an empty channel does not end
    // it, a closed one does.
    EXPECT_FALSE(chat_done);
  }
  // The senders are gone: the bridges end.
  ASSERT_TRUE(stage.run_until([&] { return chat_done && nav_done; }));

  // Two names for four sends also shows that the lag report itself emits no event.
  EXPECT_EQ(chat_emits.names, (std::vector<std::string>{"chat-notification", "chat-notification"}));
  EXPECT_EQ(chat_emits.messages(), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(chat_emits.payloads[0]["level"], "success");
  EXPECT_EQ(chat_emits.payloads[0]["kind"], "build");
  EXPECT_EQ(nav_emits.names, (std::vector<std::string>{"mcp-navigation", "mcp-navigation"}));
  EXPECT_EQ(nav_emits.payloads[0].dump(), R"({"kind":"focus_project","name":"c"})");
  EXPECT_EQ(nav_emits.payloads[1].dump(), R"({"kind":"focus_project","name":"d"})");
}

TEST(McpWorkspace, TheVariableThenHomeThenRoot) {
  // The row with an empty workspace expects an empty root, which pins that set-but-empty wins over
  // HOME.
  struct Case {
    const char* workspace;  // nullptr: unset
    const char* home;
    const char* root;
  } cases[] = {
      {"/srv/ws", "/home/u", "/srv/ws"},
      {"", "/home/u", ""},
      {nullptr, "/home/u", "/home/u"},
      {nullptr, nullptr, "/"},
  };
  for (const auto& c : cases) {
    // Each row sets or unsets both variables, so no row depends on the one before it or on the
    // machine's own environment.
    test_support::ScopedEnv env;
    if (c.workspace) {
      env.set("LUNARIC_VM_WORKSPACE", c.workspace);
    } else {
      env.unset("LUNARIC_VM_WORKSPACE");
    }
    if (c.home) {
      env.set("HOME", c.home);
    } else {
      env.unset("HOME");
    }
    EXPECT_EQ(workspace_root(), c.root) << (c.workspace ? c.workspace : "(unset)") << " " << (c.home ? c.home : "");
  }
}

// A tool that uses both channels, as navigate and notify_chat do.
core::rt::Task<json> announce(core::mcp::McpDeps deps, json, core::mcp::Id id) {
  // Sending on both channels in one call lets a single request exercise both bridges.
  deps.nav_tx.send(NavigationRequest(NavigationRequest::FocusProject{"demo"}));
  deps.chat_tx.send(ChatNotification("built", ChatLevel::Info));
  co_return core::mcp::tool_result(id, {{"ok", true}});
}
json empty_schema() { return json::object(); }
// start() takes a span, which owns nothing, so the table has static storage and outlives the
// spawned server task.
const std::array<core::mcp::Tool, 1> kTools = {{{"announce", "Uses both channels.", empty_schema, announce}}};

TEST(McpStart, WiresTheServicesTheServerAndTheBridges) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("HOME", dir.path().string()).set("LUNARIC_VM_WORKSPACE", (dir / "ws").string());
  Services services(test_support::test_app());
  test_support::EventRecorder pages;
  services.emit = pages.emit();
  services.events = core::events_ring::EventsRing::create();

  // Port 0 lets the system pick a free port, so the test cannot collide with a running server.
  auto area = start(services, kTools, "1.2.3", 0);
  EXPECT_EQ(area.deps.events, services.events);
  EXPECT_EQ(area.deps.workspace_root, (dir / "ws").string());
  // No VM was put into the services, and start() passes the null through instead of refusing it.
  EXPECT_EQ(area.deps.vm, nullptr);
  // The listener is bound by the spawned task, so port() stays 0 for a while after start()
  // returns; the wait is at most 1000 sleeps of 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && area.server.port() == 0; ++i) std::this_thread::sleep_for(10ms);
  const std::uint16_t port = area.server.port();
  ASSERT_NE(port, 0);
  // The port in force must be the one really bound, not the 0 that was asked for.
  EXPECT_EQ(core::mcp::port_in_force(), port);

  core::mcp::raw_http::Client client(port);
  ASSERT_TRUE(client.send(core::mcp::raw_http::post(
      port, R"({"id":1,"method":"initialize"})")));
  auto init = client.read_answer();
  ASSERT_TRUE(init);
  EXPECT_EQ(json::parse(init->body)["result"]["serverInfo"]["version"], "1.2.3");
  ASSERT_TRUE(client.send(core::mcp::raw_http::post(
      port, R"({"id":2,"method":"tools/call","params":{"name":"announce"}})")));
  auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  // The tool's own JSON travels as a string inside the text content, hence the escaped quotes
  // around "ok".
  EXPECT_EQ(answer->body, R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}]}})");

  // Both reach the pages (their order between the two bridges is free).
  pages.payload(1);
  auto names = pages.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chat-notification", "mcp-navigation"}));

  // The exit clean-up closes the listener.
  services.shut_down();
  bool refused = false;
  // The listener may close a little after shut_down() returns, so fresh connections are tried
  // until one fails, with at most 500 pauses of 10 ms.
  for (int i = 0; i < 500 && !refused; ++i) {
    core::mcp::raw_http::Client late(port, 2s);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

// With the port taken the application goes on; standard error has the one
// line and the event log says so too.
TEST(McpStart, ATakenPortEndsTheServerWithOneLine) {
  const core::mcp::raw_http::HeldPort holder;
  const std::uint16_t taken = holder.port();
  ASSERT_NE(taken, 0);

  auto events = core::events_ring::EventsRing::create();
  // The deps are built by hand instead of through start(), so the test can await serve_and_report
  // itself and know that the server has ended before it reads the output.
  auto deps = core::mcp::McpDeps{
      .vm = nullptr,
      .projects = nullptr,
      .usb = nullptr,
      .cli = nullptr,
      .chat_tx = core::rt::Broadcast<ChatNotification>::channel(kChannelCapacity),
      .nav_tx = core::rt::Broadcast<NavigationRequest>::channel(kChannelCapacity),
      .events = events,
      .project_runs = nullptr,
      .workspace_root = "/",
      .serial_monitors = nullptr,
  };
  core::mcp::McpServer server(core::mcp::McpRouter{deps, kTools, "1.2.3"}, taken);
  // Capture has to begin before the task runs, and it ends only after finish(), so the comparison
  // covers everything written in between.
  testing::internal::CaptureStderr();
  test_support::finish(serve_and_report(server));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, fmt::format("[mcp] server exited: listen on 127.0.0.1:{}: Address already in use (os error 98)\n",
                             taken));
  // Asking for up to five entries lets the size check catch a failure that is logged twice.
  const auto logged = events->tail(5);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].category, core::models::LogCategory::Agent);
  EXPECT_EQ(logged[0].level, core::models::LogLevel::Error);
}

}  // namespace
}  // namespace app::mcp
