/*
 * Checks the switching rule first as a plain table, then through the running task. The second test
 * starts drive_agent_ws on the runtime with a real client, sends values into the two watches and
 * polls the client until it has followed. It ends by closing one channel and waiting for the
 * task's future.
 */
#include "core/agent/agent_ws/drive_agent_ws.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/agent/agent_api/agent_api_client.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::agent_ws {
namespace {

using namespace std::chrono_literals;
using agent_settings::AgentBackend;
using agent_tunnel::AgentGate;
using agent_tunnel::TunnelBackoff;
using agent_tunnel::TunnelRunning;
using agent_tunnel::TunnelState;
using agent_tunnel::TunnelStopped;

// Rows two to six each differ from the first in one respect, so a wrong result points at the
// condition that was ignored.
TEST(AgentWsDrive, WantsTheClientOnlyForARunningTunnelAndAnEnabledVmAgent) {
  struct Case {
    const char* name;
    TunnelState tunnel;
    AgentGate gate;
    bool want;
  } cases[] = {
      {"running, enabled, tessarine", TunnelRunning{10961, 42}, {true, AgentBackend::Tessarine}, true},
      {"running, disabled", TunnelRunning{10961, 42}, {false, AgentBackend::Tessarine}, false},
      {"running, claude-code", TunnelRunning{10961, 42}, {true, AgentBackend::ClaudeCode}, false},
      {"running, codex", TunnelRunning{10961, 42}, {true, AgentBackend::Codex}, false},
      {"stopped", TunnelStopped{}, {true, AgentBackend::Tessarine}, false},
      {"backoff", TunnelBackoff{"ssh-port missing"}, {true, AgentBackend::Tessarine}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_wanted(c.tunnel, c.gate), c.want) << c.name;
}

using test_support::DeadPort;

// Tests the condition before the deadline, so one that already holds returns true without
// sleeping. Otherwise it retries about every 5 ms and gives up with false once `within` has
// passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The client follows the tunnel and the gate (on: a run loop runs and the
// state leaves Stopped; off: Stopped and no loop), and the task ends when a
// channel closes.
TEST(AgentWsDrive, SwitchesTheClientWithTheTunnelAndTheGate) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", (dir / "config").string());
  dir.write("config/lunaric/agent_api_key", "tk_stored\n");
  WsOptions o;
  // Short delays keep the client's retries and switching well inside the 10 s that wait_until
  // allows.
  o.first_backoff = o.max_backoff = 50ms;
  o.switch_poll = 10ms;
  DeadPort dead;  // nothing answers: the client backs off while on
  const auto port = dead.port();
  auto client = AgentWsClient::make(agent_api::AgentApiClient::make(port), port, dir / "config/lunaric/agent_api_key",
                                    rt::Broadcast<models::LoggedEvent>::channel(16), [] { return std::string("pw"); }, o);

  rt::Watch<TunnelState> tunnel(TunnelStopped{});
  // Held in an optional so that the test can destroy this watch, and thereby close its channel,
  // while the tunnel's stays open.
  std::optional<rt::Watch<AgentGate>> gate(std::in_place, AgentGate{true, AgentBackend::Tessarine});
  auto done = boost::asio::co_spawn(rt::executor(), drive_agent_ws(tunnel.subscribe(), gate->subscribe(), client),
                                    boost::asio::use_future);

  // Requires exactly one loop: if switching on again left an earlier loop running, the count would
  // stay at 2 and the wait would time out.
  auto on = [&] {
    return client->run_loops() == 1 && !std::holds_alternative<WsStopped>(client->current_state());
  };
  auto off = [&] { return client->run_loops() == 0 && std::holds_alternative<WsStopped>(client->current_state()); };
  // The order matters: the expected state alternates from step to step, beginning with on after
  // the initial off. A wait therefore can't pass merely because the previous step's state still
  // holds.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool on;
  } steps[] = {
      {"tunnel running", [&] { tunnel.send(TunnelRunning{port, 7}); }, true},
      {"tunnel backoff", [&] { tunnel.send(TunnelBackoff{"ssh exited"}); }, false},
      {"tunnel running again", [&] { tunnel.send(TunnelRunning{port, 8}); }, true},
      {"agent disabled", [&] { gate->send(AgentGate{false, AgentBackend::Tessarine}); }, false},
      {"enabled again", [&] { gate->send(AgentGate{true, AgentBackend::Tessarine}); }, true},
      {"codex selected", [&] { gate->send(AgentGate{true, AgentBackend::Codex}); }, false},
      {"tessarine selected", [&] { gate->send(AgentGate{true, AgentBackend::Tessarine}); }, true},
      {"tunnel stopped", [&] { tunnel.send(TunnelStopped{}); }, false},
  };
  EXPECT_TRUE(wait_until(off)) << "at start";
  for (const auto& s : steps) {
    s.change();
    // The two lambdas have different types, so both are converted to std::function to give the
    // conditional one common type.
    EXPECT_TRUE(wait_until(s.on ? std::function<bool()>(on) : std::function<bool()>(off))) << s.name;
  }

  // A timeout is the wanted result here: the eight changes must not have ended the task.
  ASSERT_EQ(done.wait_for(test_support::kQuiet), std::future_status::timeout) << "ended with both channels open";
  // Destroying the watch ends the gate's follower loop, which sets `closed` and wakes the drive
  // task. That task applies the values once more, sees the flag and returns, making the future
  // ready.
  gate.reset();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "still running after the gate channel closed";
}

}  // namespace
}  // namespace core::agent_ws
