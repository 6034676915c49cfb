/*
 * Tests the control area at three levels: the text made from each message, the two tasks on their
 * own, and the whole as install wires it. The fixture runs the lifecycle task on the real executor
 * and publishes VM states through a watch, while a ControlAgent listening on a temporary socket
 * plays the other end. Status events are consumed in order through a running index, so a surplus
 * event shows up as a wrong next value or a wrong count. Several tests measure real time against
 * the check period and the pass limit, with slack for scheduling.
 */
#include "devices/control/control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "support/app_harness.hpp"
#include "support/control_agent.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::control {
namespace {

namespace cp = core::control_plane;
namespace rt = core::rt;
using namespace std::chrono_literals;
using core::models::VmState;
using nlohmann::ordered_json;
using test_support::ControlAgent;
using test_support::EventRecorder;

// The start time is fixed, so two calls with the same pid give equal states and a different pid
// gives a new one.
VmState running(std::int32_t pid) {
  return VmState::Running{pid, core::time::parse_rfc3339("2025-03-01T09:15:02Z").value()};
}

// An Emit that keeps its recorder alive, so a task still running after the
// test cannot reach a recorder that is gone.
bridges::Emit emit_to(const std::shared_ptr<EventRecorder>& recorder) {
  return [recorder, emit = recorder->emit()](std::string_view name, const ordered_json& payload) {
    emit(name, payload);
  };
}

TEST(ControlEvents, EachAgentMessageBecomesOneLineOfText) {
  // Payloads whose text has a closing parenthesis right before a quote use the delimiter j, since
  // that pair would end a plain raw string.
  struct Case {
    cp::Inbound message;
    const char* payload;
  } cases[] = {
      {{cp::Hello{}}, R"j({"kind":"hello","message":"agent online (kver=?, version=?)"})j"},
      {{cp::Hello{"6.1.0", "0.9"}}, R"j({"kind":"hello","message":"agent online (kver=6.1.0, version=0.9)"})j"},
      {{cp::Attached{26, 3, "/sys/x", {"/dev/ttyACM0", "/dev/ttyACM1"}}},
       R"({"kind":"attached","message":"0x1a attached → /dev/ttyACM0, /dev/ttyACM1"})"},
      {{cp::Attached{0xabc, {}, {}, {}}}, R"j({"kind":"attached","message":"0xabc attached → (no /dev paths)"})j"},
      {{cp::Detached{0}}, R"({"kind":"detached","message":"0x0 detached"})"},
      {{cp::AttachError{0x1a, "usbip: busy"}}, R"({"kind":"attach_error","message":"0x1a attach error: usbip: busy"})"},
      {{cp::ContainerVisible{0x1a, "c0ffee", {"/dev/a", "/dev/b"}}},
       R"({"kind":"container_visible","message":"0x1a visible in container c0ffee: /dev/a, /dev/b"})"},
      {{cp::ContainerVisible{0x1a, {}, {}}}, R"({"kind":"container_visible","message":"0x1a visible in container ?: "})"},
      {{cp::RequestTwiddle{18446744073709551615u, "1-2"}},
       R"j({"kind":"request_twiddle","message":"agent requests twiddle (id=18446744073709551615, loc_hint=1-2)"})j"},
      {{cp::RequestTwiddle{7, {}}}, R"j({"kind":"request_twiddle","message":"agent requests twiddle (id=7, loc_hint=?)"})j"},
  };
  // Comparing the dumped text also checks the order of the keys, which comparing parsed objects
  // might not.
  for (const auto& c : cases) EXPECT_EQ(ordered_json(inbound_view(c.message)).dump(), c.payload) << c.payload;
}

TEST(ControlEvents, TheForwarderSkipsWhatItLostAndEndsWithTheBroadcast) {
  auto tx = rt::Broadcast<cp::Inbound>::channel(cp::ControlPlane::kCapacity);
  auto rx = tx.subscribe();
  // The receiver exists before the first send and nobody reads meanwhile, so the channel overflows
  // and drops the oldest messages.
  for (std::uint64_t loc = 0; loc < 300; ++loc) tx.send({cp::Detached{loc}});
  { auto gone = std::move(tx); }
  test_support::StagedEmits out;
  // The sender is already destroyed here, so the forwarder drains what the channel kept, meets the
  // close and returns; with a live sender it would wait for more.
  test_support::finish(forward_events(out.emit(), std::move(rx)));
  ASSERT_EQ(out.names, std::vector<std::string>(cp::ControlPlane::kCapacity, "control-event"));
  EXPECT_EQ(out.messages().front(), "0x2c detached");  // 44: the oldest still held
  // The messages are numbered 0 to 299, and 299 is 0x12b. With 44 as the first one left, 256 were
  // kept.
  EXPECT_EQ(out.messages().back(), "0x12b detached");
}

// The lifecycle task over a real control plane, following a VM state that
// the test publishes.
class ControlLifecycle : public ::testing::Test {
 protected:
  void start(VmState initial) {
    states_.emplace(std::move(initial));
    // The future lets TearDown wait for the end of the coroutine, which a detached start would not
    // allow.
    done_ = boost::asio::co_spawn(rt::executor(), run_lifecycle(emit_to(events_), plane_, states_->subscribe()),
                                  boost::asio::use_future);
  }
  void TearDown() override {
    states_.reset();  // the lifecycle task ends with the state's sender
    // A test that never called start has no future to wait for. The 20 s leave room for a connect
    // pass that is still under way when the sender goes.
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(20s), std::future_status::ready) << "lifecycle task still running";
    }
  }
  // The next status event as the page gets it.
  std::string next_status() {
    auto text = events_->text(seen_);
    EXPECT_EQ(events_->names().at(seen_), "control-status");
    // Counts the events consumed so far, so comparing it with the number of recorded names proves
    // that nothing extra was emitted.
    ++seen_;
    return text;
  }

  // Members are initialised in this order: the socket path needs the directory, and the control
  // plane needs the path.
  test_support::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "control.sock";
  std::shared_ptr<cp::ControlPlane> plane_ = cp::ControlPlane::create(socket_);
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  // Optional so that a test can destroy the sender, which is how the supervisor's end is played.
  std::optional<rt::Watch<VmState>> states_;
  std::future<void> done_;
  std::size_t seen_ = 0;
};

TEST_F(ControlLifecycle, FollowsTheVmStateAndAppliesEachNewStateOnce) {
  ControlAgent agent(socket_);
  start(VmState::Stopped{});
  EXPECT_EQ(next_status(), R"("disconnected")");
  EXPECT_EQ(agent.connections(), 0u);

  states_->send(running(100));
  EXPECT_EQ(next_status(), R"("connected")");
  ASSERT_TRUE(agent.wait_connections(1));
  states_->send(running(100));  // the same state: nothing to do
  // The absence of an event cannot be waited for, so the task gets some time in which a repeated
  // pass would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_->names().size(), seen_) << "an equal state was applied again";
  states_->send(running(101));  // a new VM process: still connected
  EXPECT_EQ(next_status(), R"("connected")");

  // Covers the states other than Running. Each event is awaited before the next state is sent,
  // because the task reads the current value and could skip a state that was replaced quickly.
  for (VmState s : {VmState(VmState::Paused{101, {}}), VmState(VmState::Error{"disk full"}),
                    VmState(VmState::Stopping{}), VmState(VmState::Stopped{}), VmState(VmState::Starting{})}) {
    states_->send(s);
    // The event comes for each of these states, even though the first of them already closed the
    // connection.
    EXPECT_EQ(next_status(), R"("disconnected")") << s.display_label();
  }
  EXPECT_TRUE(agent.wait_ended_by_desktop(1));
  // The pass for pid 101 reported "connected" over the existing connection, so the agent still
  // counts one.
  EXPECT_EQ(agent.connections(), 1u);
  EXPECT_EQ(events_->names().size(), seen_);
}

TEST_F(ControlLifecycle, AnAgentThatLeavesARunningVmIsSoughtAgainWithinACheckPeriod) {
  ControlAgent agent(socket_);
  start(running(7));
  EXPECT_EQ(next_status(), R"("connected")");
  ASSERT_TRUE(agent.wait_connections(1));

  // Taken before the hang-up, so the measured time covers the whole wait for the next check.
  const auto left = std::chrono::steady_clock::now();
  agent.hang_up();
  EXPECT_EQ(next_status(), R"({"state":"reconnecting","reason":"agent disconnected while VM still running"})");
  // A tick is at most one period away when the agent leaves; the extra second is slack.
  EXPECT_LT(std::chrono::steady_clock::now() - left, kCheckPeriod + 1s);
  EXPECT_EQ(next_status(), R"("connected")");
  EXPECT_TRUE(agent.wait_connections(2));
}

TEST_F(ControlLifecycle, WithoutAnAgentAPassEndsUnreachableAfterItsLimitAndTheNextBegins) {
  start(running(7));
  // No agent has created the socket file yet, so the attempt fails at once with this error.
  EXPECT_EQ(next_status(), R"j({"state":"connecting","reason":"No such file or directory (os error 2)"})j");
  // The clock starts when the first failure has been seen, slightly after the pass began, so the
  // measured time may fall short of 5 s.
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(next_status(), R"("unreachable")");
  const auto pass = std::chrono::steady_clock::now() - first;
  EXPECT_GT(pass, kPassLimit - 1s);
  // The last pause and attempt may run past the limit, hence the wider margin above.
  EXPECT_LT(pass, kPassLimit + 1500ms);
  // The checks that fell due meanwhile start the next pass at once.
  EXPECT_EQ(next_status(), R"({"state":"reconnecting","reason":"agent disconnected while VM still running"})");
  EXPECT_EQ(next_status(), R"j({"state":"connecting","reason":"No such file or directory (os error 2)"})j");

  // The agent comes up during that pass.
  ControlAgent agent(socket_);
  // No second "connecting" comes in between, because a pass reports only its first failure.
  EXPECT_EQ(next_status(), R"("connected")");
  EXPECT_TRUE(agent.wait_connections(1));
}

TEST_F(ControlLifecycle, EndsWithTheSupervisorEvenWhileChecksFellDueDuringAPass) {
  start(running(7));
  EXPECT_EQ(next_status(), R"j({"state":"connecting","reason":"No such file or directory (os error 2)"})j");
  // A pass without an agent outlasts the check period: checks are due now.
  EXPECT_EQ(next_status(), R"("unreachable")");
  const auto gone = std::chrono::steady_clock::now();
  states_.reset();
  // A check may already have begun a new pass when the sender goes, and that pass may finish. A
  // second one after it would need about 10 s in all, beyond the 8 s allowed here.
  ASSERT_EQ(done_.wait_for(kPassLimit + 3s), std::future_status::ready) << "the lifecycle outlived its supervisor";
  EXPECT_LT(std::chrono::steady_clock::now() - gone, kPassLimit + 1500ms);
}

// The area as the shell installs it: the supervisor's state drives the
// connection, the agent's messages reach the pages, and the command reads
// the connection's flag.
TEST(ControlInstall, TheSupervisorsStateDrivesTheConnectionAndMessagesReachThePages) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string());
  auto vm = core::vm::VmSupervisor::create(core::cli::CliRunner::create(test_support::kFakeLunaric),
                                           core::vm::StatePaths::default_for_home(home.path()));
  // The agent's socket is a file in this directory, so the directory must exist before the agent
  // listens.
  std::filesystem::create_directories(vm->paths().control_socket().parent_path());
  auto events = std::make_shared<EventRecorder>();
  ControlAgent::Options silent;
  silent.hello = "";
  // Held by pointer so that the agent can be ended before the test's last check.
  auto agent = std::make_unique<ControlAgent>(vm->paths().control_socket(), silent);
  vorel::App app = test_support::test_app();
  auto plane = cp::ControlPlane::create(vm->paths().control_socket());
  app.manage(std::make_shared<ControlAppState>(ControlAppState{install(emit_to(events), vm, plane)}));

  // Runs the command through the command table as a page's call would. A refusal comes back with a
  // prefix, so a failed comparison shows its reason.
  auto command_status = [&] {
    test_support::TestCall call("get_control_status", nlohmann::json::object(), app);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{control::commands()}));
    auto reply = call.answer(10s);
    return reply.ok ? reply.body : "refused: " + reply.body;
  };

  // The supervisor starts out not running, so installing alone gives this first event.
  EXPECT_EQ(events->text(0), R"("disconnected")");
  EXPECT_EQ(command_status(), R"("disconnected")");
  vm->set_state(running(42));
  // Waiting for this event first matters: it is emitted after the connect succeeded, so the
  // command that follows must see the connection.
  EXPECT_EQ(events->text(1), R"("connected")");
  EXPECT_EQ(command_status(), R"("connected")");
  ASSERT_TRUE(agent->wait_connections(1));
  // Each message is one line of JSON, ended by the newline. The version is left out and shows as
  // "?".
  ASSERT_TRUE(agent->send(R"({"type":"hello","kver":"6.1"})" "\n"));
  EXPECT_EQ(events->text(2), R"j({"kind":"hello","message":"agent online (kver=6.1, version=?)"})j");
  ASSERT_TRUE(agent->send(R"({"type":"attached","loc":"0x1a","dev_paths":["/dev/ttyACM0"]})" "\n"));
  EXPECT_EQ(events->text(3), R"({"kind":"attached","message":"0x1a attached → /dev/ttyACM0"})");
  EXPECT_EQ(events->names(), (std::vector<std::string>{"control-status", "control-status", "control-event",
                                                        "control-event"}));

  // Both tasks end once the supervisor and the control plane are gone.
  vm.reset();
  agent.reset();
  plane.reset();
  // The app's managed state also owns the control plane, so it has to go as well before the
  // message stream can close and the forwarder can drop its emitter.
  app = vorel::App();
  EXPECT_TRUE(events->released());
}

}  // namespace
}  // namespace app::control
