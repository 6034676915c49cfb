/*
 * Runs the probe command through its real handler, once where it must refuse and once where it
 * must probe two servers. The fixture points HOME, XDG_CONFIG_HOME and PATH into a temporary
 * directory, so both the settings the command reads and the `npx` it starts belong to the test.
 * Each test puts a tool server's port in force, stores settings, calls the command, then checks
 * the reply together with the traces a probe leaves: requests seen by an HTTP server and the file
 * `npx` writes.
 */
#include "agent/agent/mcp_probe_command.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/tools/mcp/port.hpp"
#include "core/tools/mcp/server.hpp"
#include "core/tools/mcp/test_support/test_tools.hpp"
#include "core/chat/tessarine/acp_client.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace app::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Two tools here against three in the stdio server, so results that were swapped or mixed up would
// show in `tool_count`.
const std::array<core::mcp::Tool, 2> kTwoTools = {{
    {"first", "The first.", core::mcp::test_tools::object_schema, core::mcp::test_tools::echo},
    {"second", "The second.", core::mcp::test_tools::object_schema, core::mcp::test_tools::echo},
}};

// The command with the stored agent settings of a home of its own, and an
// `npx` first on PATH that records its arguments and runs the SDK tool
// server with three tools in place of the package it would fetch.
class McpProbeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string()).set("XDG_CONFIG_HOME", (home_ / "config").string());
    const fs::path npx = home_.write("bin/npx", "#!/bin/sh\n"
                                                "printf '%s\\n' \"$*\" > \"" + npx_record().string() + "\"\n"
                                                "exec node \"" LUNARIC_MCP_STDIO_SERVER "\" 3\n");
    // Without the execute bit a PATH lookup would pass over this script and go on to an installed
    // `npx`.
    fs::permissions(npx, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the fixture's directory because the script itself still has to
    // find `node`.
    env_.set("PATH", (home_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  void store_settings(const std::string& text) { home_.write("config/lunaric/vm_settings.json", text); }
  // The script opens this with `>`, so it holds the arguments of the latest launch only; no file
  // means no launch.
  fs::path npx_record() const { return home_ / "npx-args"; }

  // The page's answer, its members in the order sent: {"ok": value} or {"err": text}.
  ordered_json call() {
    // A success body is parsed as JSON, while an error body is kept as plain text. Comparing
    // `ordered_json` values also compares the order of members, so a reordered reply fails the
    // tests.
    test_support::TestCall c("test_agent_mcp_servers", json::object(), test_support::test_app());
    EXPECT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{mcp_probe_commands()}));
    auto reply = c.answer(60s);
    return reply.ok ? ordered_json{{"ok", ordered_json::parse(reply.body)}} : ordered_json{{"err", reply.body}};
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
};

TEST_F(McpProbeCommand, WithTheInVmAgentItFailsAndStartsNothing) {
  // The tool server in force is one that records every request.
  test_support::HttpServer recorder([](const test_support::SeenRequest&) { return test_support::HttpReply{}; });
  core::mcp::record_port_in_force(recorder.port());
  // A missing and an unparsable settings file must end in the same refusal as an explicit choice
  // of the in-VM agent.
  struct Case {
    const char* name;
    std::optional<std::string> settings;
  } cases[] = {
      {"no settings file", std::nullopt},
      {"the in-VM agent chosen", R"({"agent": {"backend": "tessarine"}, "tessarine": {"enabled": true}})"},
      {"an unreadable file", "{not json"},
  };
  // The case without a file has to come first: stored settings stay in the home for the rest of
  // the loop.
  for (const auto& c : cases) {
    if (c.settings) store_settings(*c.settings);
    EXPECT_EQ(call(), (ordered_json{{"err", "MCP servers for this backend are configured on the VM."}})) << c.name;
  }
  // Checked once after the loop, so a probe started by any of the cases would be caught here.
  EXPECT_TRUE(recorder.requests().empty());
  EXPECT_FALSE(fs::exists(npx_record()));
}

TEST_F(McpProbeCommand, WithALocalAdapterItProbesTheChatsServersInOrder) {
  // The application's tool server, bound where the system puts it: the
  // port in force is then that one.
  std::optional<core::mcp::McpServer> server;
  // Port 0 asks the system for a free port; the real number is known only after `bind`.
  server.emplace(core::mcp::McpRouter{core::mcp::test_tools::deps(core::events_ring::EventsRing::create(), "/"),
                                      kTwoTools, "1.2.3"},
                 0);
  ASSERT_EQ(server->bind(), std::nullopt);
  auto serving = boost::asio::co_spawn(core::rt::executor(), core::mcp::McpServer::serve(*server),
                                       boost::asio::use_future);
  // The test records no port itself, so this confirms that the command will look for the server
  // where it really listens.
  ASSERT_EQ(core::mcp::port_in_force(), server->port());

  for (const char* backend : {"claude-code", "codex"}) {
    store_settings(fmt::format(R"({{"agent": {{"backend": "{}"}}, "cpus": 2}})", backend));
    ordered_json reply = call();
    ASSERT_TRUE(reply.contains("ok")) << backend << ": " << reply;
    ordered_json& results = reply["ok"];
    ASSERT_EQ(results.size(), 2u) << results;
    // Durations differ from run to run. Each is checked for its type, then set to 0 so that the
    // whole reply can be compared at once.
    for (ordered_json& r : results) {
      EXPECT_TRUE(r["duration_ms"].is_number_unsigned()) << r;
      r["duration_ms"] = 0;
    }
    EXPECT_EQ(results, ordered_json::parse(R"([
      {"name": "lunaric-desktop", "kind": "http", "ok": true, "tool_count": 2, "detail": "", "duration_ms": 0},
      {"name": "lunaric-os", "kind": "stdio", "ok": true, "tool_count": 3, "detail": "", "duration_ms": 0}
    ])")) << backend;
    // `$*` joins the arguments with spaces and `printf` adds the newline, hence one line for the
    // whole launch.
    EXPECT_EQ(test_support::TempDir::read(npx_record()),
              "-y " + std::string(core::tessarine::kLunaricOsToolServerPackage) + "\n");
  }

  // The serving coroutine refers to `*server`, so it must have ended before the optional is
  // destroyed.
  server->stop();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace app::agent
