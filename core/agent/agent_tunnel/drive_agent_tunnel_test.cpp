/*
 * Runs the drive task with real channels, a real event ring and a tunnel whose ssh is a shell
 * script, then judges it by the tunnel's state and the logged entries. Each test builds a
 * DriveBed, starts the task and waits with time limits, since the task runs concurrently with the
 * test. Log entries are consumed in order from one receiver, so a check that no line arrives
 * covers only what follows the last entry read.
 */
#include "core/agent/agent_tunnel/drive_agent_tunnel.hpp"

#include <gtest/gtest.h>

#include "core/agent/agent_tunnel/test_support/tunnel_fixtures.hpp"
#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::agent_tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fixtures;
using agent_settings::AgentBackend;
using models::LoggedEvent;
using models::VmState;
using terminal_session::fixtures::free_port;

// The pid and start time are fixed, so each use is the same state and the hibernation step can
// reuse the start time.
const VmState kRunning = VmState::Running{4242, time::UtcTime(std::chrono::seconds(1'700'000'000))};
// Enabled and with the in-VM backend: the gate value for which these tests expect a running
// tunnel.
const AgentGate kVmAgent{true, AgentBackend::Tessarine};

// The drive task over channels the test publishes on, a tunnel whose stand-in
// ssh sleeps until killed, and the event log ring it writes to.
struct DriveBed : TunnelBed {
  rt::Watch<VmState> vm{VmState::Stopped{}};
  rt::Watch<AgentGate> gate{AgentGate{}};
  std::shared_ptr<events_ring::EventsRing> ring = events_ring::EventsRing::create();
  // Subscribed while the bed is built, before start(), so the entry from the first pass is not
  // missed. It must stay declared after ring, which its initialiser uses.
  events_ring::EventsRing::Receiver events = ring->subscribe();
  std::shared_ptr<AgentTunnel> tunnel;
  // Shared with the coroutine instead of referenced, so the flag stays valid if the task finishes
  // after the bed is gone.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  // Publishes the initial values before start() subscribes, so the first pass sees them and not
  // the members' defaults.
  DriveBed(VmState initial, AgentGate g) {
    vm.send(std::move(initial));
    gate.send(g);
    write_port("2200");
    tunnel = this->tunnel_with(script("ssh", "exec sleep 300\n"));
  }
  // Stops the sleeping script, which the drive task would leave running when it ends. The channels
  // are still open here, but no new value arrives to make a waiting task switch the tunnel on
  // again.
  ~DriveBed() {
    if (tunnel) switch_tunnel(tunnel, false);
  }

  std::shared_ptr<AgentTunnel> tunnel_with(fs::path ssh) {
    return TunnelBed::tunnel(free_port(), {.ssh_program = std::move(ssh), .backoff = 10s});
  }

  // Static, with every argument by value, so the coroutine keeps no pointer to the bed. The flag
  // is set only after the drive task has returned normally.
  static rt::Task<void> run(rt::Watch<VmState>::Receiver vm, rt::Watch<AgentGate>::Receiver gate,
                            std::shared_ptr<AgentTunnel> tunnel, std::shared_ptr<events_ring::EventsRing> ring,
                            std::shared_ptr<std::atomic<bool>> ended) {
    auto driving = drive_agent_tunnel(std::move(vm), std::move(gate), std::move(tunnel), std::move(ring));
    co_await std::move(driving);
    *ended = true;
  }
  // The task gets receivers and shared pointers while the watches stay in the bed, which thereby
  // controls when a channel closes.
  void start() { rt::spawn(run(vm.subscribe(), gate.subscribe(), tunnel, ring, ended)); }

  // The next "vm.state" entry of the ring; nothing within `limit`.
  std::optional<LoggedEvent> next_vm_line(std::chrono::seconds limit = 20s) {
    // Skips entries with other prefixes and consumes what it reads, so successive calls give
    // successive VM entries.
    return wait_log(events, message_starts("vm.state"), limit);
  }
  // No "vm.state" entry arrives for a while.
  bool no_vm_line() { return !wait_log(events, message_starts("vm.state"), 1s); }
};

// The first row meets both conditions. The next three break only the gate and the last four only
// the VM state, so either condition alone must keep the tunnel off. Each row has a bed of its own,
// and nothing carries over.
TEST(DriveAgentTunnel, WantsTheTunnelOnlyForAnEnabledInVmAgentOfARunningVm) {
  struct Case {
    const char* name;
    VmState vm;
    AgentGate gate;
    bool wanted;
    const char* label;
  } cases[] = {
      {"running, in-VM agent enabled", kRunning, kVmAgent, true, "Running"},
      {"running, in-VM agent disabled", kRunning, {false, AgentBackend::Tessarine}, false, "Running"},
      {"running, Claude Code selected", kRunning, {true, AgentBackend::ClaudeCode}, false, "Running"},
      {"running, Codex selected", kRunning, {true, AgentBackend::Codex}, false, "Running"},
      {"hibernated", VmState::Paused{4242, time::UtcTime{}}, kVmAgent, false, "Hibernated"},
      {"starting", VmState::Starting{}, kVmAgent, false, "Starting\u2026"},
      {"stopped", VmState::Stopped{}, kVmAgent, false, "Stopped"},
      {"failed", VmState::Error{"disk full"}, kVmAgent, false, "Error \u2014 disk full"},
  };
  for (const auto& c : cases) {
    DriveBed bed(c.vm, c.gate);
    bed.start();
    // The first pass always logs the VM state, after switching.
    auto line = bed.next_vm_line();
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->message, std::string("vm.state \u2192 ") + c.label) << c.name;
    EXPECT_EQ(line->category, models::LogCategory::Vm) << c.name;
    EXPECT_EQ(line->level, models::LogLevel::Info) << c.name;
    EXPECT_FALSE(line->ephemeral) << c.name;
    // A wanted tunnel may still be starting when the line arrives, so its state is waited for. An
    // unwanted one was never switched on and can be checked at once.
    if (c.wanted)
      EXPECT_TRUE(wait_state(bed.tunnel->subscribe(), is_running)) << c.name;
    else
      EXPECT_TRUE(is_stopped(bed.tunnel->current())) << c.name;
  }
}

// One task goes through a chain of changes, and each step starts from the tunnel state the
// previous one left.
TEST(DriveAgentTunnel, FollowsTheVmAndTheGateAndLogsOnlyVmChanges) {
  DriveBed bed(kRunning, kVmAgent);
  auto states = bed.tunnel->subscribe();
  bed.start();
  auto line = bed.next_vm_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "vm.state \u2192 Running");
  // Kept for its pid, which later shows whether the ssh child really went away.
  auto running = wait_state(states, is_running);
  ASSERT_TRUE(running);

  // A local adapter selected: off, and no line.
  bed.gate.send(AgentGate{true, AgentBackend::ClaudeCode});
  ASSERT_TRUE(wait_state(states, is_stopped));
  // This still holds the state from before the switch, so the pid is that of the old child.
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(std::get<TunnelRunning>(*running).pid)));
  // The same gate again changes nothing.
  bed.gate.send(AgentGate{true, AgentBackend::ClaudeCode});
  // The one-second wait also gives the task time to react to the repeated gate before the state is
  // checked.
  EXPECT_TRUE(bed.no_vm_line());
  EXPECT_TRUE(is_stopped(bed.tunnel->current()));

  // The in-VM agent again: on at once.
  bed.gate.send(kVmAgent);
  // Replaces the saved state, so the next process check looks at the new child.
  running = wait_state(states, is_running);
  ASSERT_TRUE(running);

  // Hibernation: off, the ssh child killed, one line.
  bed.vm.send(VmState::Paused{4242, std::get<VmState::Running>(kRunning.value).started_at});
  line = bed.next_vm_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "vm.state \u2192 Hibernated");
  // No wait is needed: the entry just read was pushed after the switch had completed.
  EXPECT_TRUE(is_stopped(bed.tunnel->current()));
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(std::get<TunnelRunning>(*running).pid)));
  EXPECT_TRUE(bed.no_vm_line());

  // Running again (a new process): one line, and on.
  bed.vm.send(VmState::Running{4343, time::UtcTime(std::chrono::seconds(1'700'000'100))});
  line = bed.next_vm_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->message, "vm.state \u2192 Running");
  EXPECT_TRUE(wait_state(states, is_running));
  EXPECT_TRUE(bed.no_vm_line());
}

TEST(DriveAgentTunnel, EndsWhenAChannelClosesAndLeavesTheTunnelAsItIs) {
  struct Case {
    const char* name;
    bool close_vm;  // else the gate's channel
  } cases[] = {{"VM state channel", true}, {"gate channel", false}};
  for (const auto& c : cases) {
    DriveBed bed(kRunning, kVmAgent);
    bed.start();
    ASSERT_TRUE(wait_state(bed.tunnel->subscribe(), is_running)) << c.name;
    // Assigning a fresh watch destroys the old one and so closes the channel the task listens to.
    // The replacement's value never reaches the task.
    if (c.close_vm)
      bed.vm = rt::Watch<VmState>(VmState::Stopped{});
    else
      bed.gate = rt::Watch<AgentGate>(AgentGate{});
    // The limit makes a task that does not end fail the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!*bed.ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*bed.ended) << c.name;
    // Still running shows that ending the task did not switch the tunnel off.
    EXPECT_TRUE(is_running(bed.tunnel->current())) << c.name;
  }
}

}  // namespace
}  // namespace core::agent_tunnel
