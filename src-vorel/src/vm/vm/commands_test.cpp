/*
 * Drives the VM commands through the real command table and handler lookup, so a test sees the
 * reply a page would get. The fixture builds a supervisor in a temporary home and manages it in a
 * test app; tests then put it into a state with set_state and compare replies, forwarded events
 * and log lines. A separate test uses an app in which nothing was managed, to pin the lookup's
 * error text.
 */
#include "vm/vm/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/app_harness.hpp"
#include "test_support/test_paths.hpp"
#include "vm/vm/app_state.hpp"
#include "vm/vm/vm.hpp"

namespace app::vm {
namespace {

using namespace std::chrono_literals;
using core::models::VmState;
using test_support::EventRecorder;
using test_support::TestCall;

// A supervisor over the CLI stand-in in a home of its own, registered as the
// commands find it. No test here starts a VM: the operations are refused or
// answered from the state alone.
class VmCommands : public ::testing::Test {
 protected:
  // The supervisor is already built when this runs, because member initialisers come first; it got
  // its paths from home_ directly and not from HOME.
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    app_.manage(std::make_shared<VmAppState>(VmAppState{supervisor_}));
  }

  // The page's answer: {"ok": value} or {"err": text}.
  nlohmann::json call(const std::string& command) {
    // The reply body is JSON text only on success. On failure it is the bare error text, so it is
    // wrapped without being parsed.
    TestCall c(command, nlohmann::json::object(), app_);
    EXPECT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{vm::commands()})) << command;
    auto reply = c.answer(30s);
    return reply.ok ? nlohmann::json{{"ok", nlohmann::json::parse(reply.body)}} : nlohmann::json{{"err", reply.body}};
  }

  // Drains what the log receiver holds without waiting, and stops at the first item that is not a
  // LoggedEvent.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    while (auto r = log_.try_recv()) {
      auto* e = std::get_if<core::models::LoggedEvent>(&*r);
      if (!e) break;
      out.push_back(e->message);
    }
    return out;
  }

  // Declaration order matters from here on: supervisor_ is initialised from home_, and log_ from
  // supervisor_. Destruction runs the other way, so the directory goes only after the supervisor
  // member.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  std::shared_ptr<core::vm::VmSupervisor> supervisor_ = core::vm::VmSupervisor::create(
      core::cli::CliRunner::create(test_support::kFakeLunaric), core::vm::StatePaths::default_for_home(home_.path()));
  // Subscribed at construction, before a test issues its first command, so lines logged by early
  // commands are not missed.
  core::vm::VmSupervisor::LogReceiver log_ = supervisor_->subscribe_log();
  vorel::App app_ = test_support::test_app();
};

TEST_F(VmCommands, ForwardStateSendsTheStateNowThenEveryPublishedOne) {
  EventRecorder events;
  forward_state(events.emit(), supervisor_);
  // No state has been published yet; this is the new supervisor's own initial state.
  EXPECT_EQ(events.text(0), R"({"kind":"stopped","label":"Stopped"})");

  // Each event is read before the next state is set, because the forwarder coalesces and a quick
  // burst could arrive as fewer events.
  supervisor_->set_state(VmState::Error{"disk full"});
  EXPECT_EQ(events.text(1), R"({"kind":"error","label":"Error — disk full","message":"disk full"})");
  supervisor_->set_state(VmState::Stopping{});
  EXPECT_EQ(events.text(2), R"({"kind":"stopping","label":"Stopping…"})");
  // The same state published again is sent again.
  supervisor_->set_state(VmState::Stopping{});
  EXPECT_EQ(events.text(3), R"({"kind":"stopping","label":"Stopping…"})");
  // One event for the initial state and three for the set_state calls make four.
  EXPECT_EQ(events.names(), std::vector<std::string>(4, "vm-state-changed"));
}

TEST_F(VmCommands, AnswersFromTheStateAndPassesRefusalsOnUnchanged) {
  EXPECT_EQ(call("get_vm_state_view"), (nlohmann::json{{"ok", {{"kind", "stopped"}, {"label", "Stopped"}}}}));
  EXPECT_EQ(call("vm_pause"), (nlohmann::json{{"err", "VM is not running"}}));
  EXPECT_EQ(call("vm_wake"), (nlohmann::json{{"err", "VM is not hibernated"}}));

  // A running VM (this process stands in for QEMU): start changes nothing
  // and answers null, wake is refused.
  VmState running = VmState::Running{.pid = ::getpid(), .started_at = core::time::UtcTime(1700000000s)};
  supervisor_->set_state(running);
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20 UTC, hence the expected started_at.
  EXPECT_EQ(call("get_vm_state_view"),
            (nlohmann::json{{"ok",
                             {{"kind", "running"},
                              {"label", "Running"},
                              {"pid", ::getpid()},
                              {"started_at", "2023-11-14T22:13:20+00:00"}}}}));
  EXPECT_EQ(call("vm_start"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(call("vm_wake"), (nlohmann::json{{"err", "VM is not hibernated"}}));
  EXPECT_EQ(supervisor_->current_state(), running);
  // The list is compared whole, so it also shows that the refused pause and the two refused wakes
  // logged nothing.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"VM already running; ignoring redundant start"});

  // Restart while a transition is in flight fails with its text, unchanged.
  supervisor_->set_state(VmState::Starting{});
  EXPECT_EQ(call("vm_restart"),
            (nlohmann::json{{"err", "VM transition already in progress — retry restart once it settles"}}));
}

// The command names are still found in the table, so invoke_handler succeeds; the failure comes
// from the state lookup and arrives as the reply. The field name in the text is the "state" that
// the commands pass to that lookup.
TEST(VmCommandsState, FailWhenTheSupervisorIsNotManaged) {
  for (const char* command : {"get_vm_state_view", "vm_start", "vm_stop", "vm_restart", "vm_wake", "vm_pause"}) {
    TestCall c(command, nlohmann::json::object(), test_support::test_app());
    ASSERT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{vm::commands()})) << command;
    auto reply = c.answer();
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.body, fmt::format("state not managed for field `state` on command `{}`. You must call "
                                      "`.manage()` before using this command",
                                      command));
  }
}

}  // namespace
}  // namespace app::vm
