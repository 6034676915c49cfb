// A VM image update against the stand-in CLI's real QEMU: the supervisor's
// state around the CLI's run, and the admission of a second update.
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/commands/dispatcher.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/updates/updates/update_watcher.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "support/app_harness.hpp"
#include "support/dead_port.hpp"
#include "support/vm_fixture.hpp"
#include "test_support/test_paths.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/apply_update.hpp"
#include "updates/updates/test_support/run_page.hpp"
#include "vm/vm/app_state.hpp"

namespace app::updates {
namespace {

using namespace ::test_support::vm_tests;
using core::updates::CliInstallKind;
using core::vm::VmSupervisor;
using nlohmann::json;

class VmUpdate : public ::test_support::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // setup would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    env_.set("XDG_CACHE_HOME", (home_ / ".cache").string()).set("XDG_CONFIG_HOME", (home_ / ".config").string());
    UPDATE_RUN_COUNTER = 1;
    vm_ = VmSupervisor::create(core::cli::CliRunner::create(::test_support::kFakeLunaric), paths_);
    app_.manage(std::make_shared<vm::VmAppState>(vm::VmAppState{vm_}));
    core::updates::UpdateWatcherOptions o;
    o.api_base = fmt::format("http://127.0.0.1:{}", dead_.port());
    auto state = std::make_shared<UpdatesAppState>();
    state->cli_path = ::test_support::kFakeLunaric;
    state->watcher = core::updates::UpdateWatcher::make(state->cli_path, CliInstallKind::Direct, "1.0.0-rc.7", o);
    state->events = ring_;
    state->install_kind = CliInstallKind::Direct;
    app_.manage(state);
    cli_.set("vm.no-qga");
  }

  // On success the second value is the reply's body, the run id as text; on failure it is the
  // refusal.
  std::pair<bool, std::string> apply(const std::string& component) {
    ::test_support::TestCall call("apply_update", {{"component", component}}, app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{run_commands()}));
    auto reply = call.answer(std::chrono::seconds(30));
    return {reply.ok, reply.body};
  }

  // Starts the VM and waits for Running; its QEMU's pid.
  std::int32_t start_vm() {
    finish(vm_->start(), std::chrono::seconds(60));
    const auto state = vm_->current_state();
    auto running = state.get_if<VmState::Running>();
    EXPECT_TRUE(running) << state.display_label();
    pid_files_.remember();
    // 0 stands for a VM that is not running. A test that needs the pid for a later comparison
    // checks it, since the failed expectation above does not stop the test.
    return running ? running->pid : 0;
  }

  // Waits until the supervisor's state satisfies `ok`.
  bool state_becomes(const std::function<bool(const VmState&)>& ok) {
    for (int i = 0; i < 3000; ++i) {
      if (ok(vm_->current_state())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ::test_support::DeadPort dead_;
  std::shared_ptr<core::events_ring::EventsRing> ring_ = core::events_ring::EventsRing::create();
  vorel::App app_ = ::test_support::test_app();
  std::shared_ptr<VmSupervisor> vm_;
};

// A gate file holds the CLI in the middle of its update, so the state and the refusal can be
// checked while the run is certainly still going and not by timing.
TEST_F(VmUpdate, TheVmShowsStoppingWhileTheCliRunsAndASecondUpdateIsRefused) {
  const auto pid = start_vm();
  ASSERT_GT(pid, 0);
  const auto gate = home_ / "let-it-go";
  // The scenario has to name the gate before the command is sent, because the CLI starts soon
  // after the answer.
  cli_.set("vm.update.wait-file", gate.string());

  page_test::Page page(app_);
  auto [ok, id] = apply("vm");
  ASSERT_TRUE(ok) << id;
  page.follow_run(1);
  page.listen("updates-snapshot");
  // The CLI has printed its first line and now waits at the gate.
  for (int i = 0; i < 3000 && page.lines(1).empty(); ++i) {
    // The page has to be pumped for new lines to show up in lines(). With 3000 rounds of 10 ms the
    // wait ends after about 30 s at the latest.
    page.pump();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(page.lines(1).empty()) << "the CLI never started";
  EXPECT_TRUE(vm_->current_state().is<VmState::Stopping>()) << vm_->current_state().display_label();

  // The first run still holds the supervisor's lifecycle lock, so the second call is refused at
  // once instead of queuing behind it.
  EXPECT_EQ(apply("vm"), (std::pair<bool, std::string>{
                             false, "VM transition already in progress — retry VM update once it settles"}));

  // Creating the file opens the gate. This comes after the checks of the stopping state and the
  // refusal, which hold only while the CLI waits.
  std::ofstream(gate) << "go\n";
  auto exit = page.wait_for("update-exit:1");
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, json::parse(R"({"code":0,"success":true})"));
  // The QEMU named by qemu.pid lives on: the VM is running it again.
  const auto state = vm_->current_state();
  auto running = state.get_if<VmState::Running>();
  ASSERT_TRUE(running) << state.display_label();
  // The same pid shows that the state was taken up again from the QEMU that was running all along,
  // and that the update did not start another one.
  EXPECT_EQ(running->pid, pid);

  auto lines = page.lines(1);
  ASSERT_GE(lines.size(), 2u);
  // Only the first and last lines are fixed here; how many steps lie between is left open.
  EXPECT_EQ(json::parse(lines.front().second)["event"], "step");
  EXPECT_EQ(json::parse(lines.back().second)["event"], "completed");
  auto log = page_test::update_log(*ring_);
  EXPECT_EQ(log.front(), "info apply_update start component=Vm run_id=1");
  EXPECT_EQ(log.back(), "info apply_update done component=Vm run_id=1");
  // The counter holds the next id: 1 went to the run and 2 to the refusal, so it stands at 3.
  EXPECT_EQ(UPDATE_RUN_COUNTER.load(), 3u) << "the refused call used id 2";
}

// Here the QEMU is gone when the CLI exits, so settling must end in Stopped and not return to the
// state from before the update.
TEST_F(VmUpdate, AVmThatTheUpdateStoppedEndsStoppedAndTheCacheIsGone) {
  start_vm();
  cli_.set("vm.update.stop-vm");
  const auto cache = home_ / ".cache/lunaric/vm_update_check.json";
  // An output stream does not create directories, so without this the cache file would not exist
  // and the check that it is gone would pass for nothing.
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << "{}";
  auto rx = vm_->subscribe();

  page_test::Page page(app_);
  auto [ok, id] = apply("vm");
  ASSERT_TRUE(ok) << id;
  page.follow_run(1);
  auto exit = page.wait_for("update-exit:1");
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, json::parse(R"({"code":0,"success":true})"));
  EXPECT_TRUE(vm_->current_state().is<VmState::Stopped>()) << vm_->current_state().display_label();
  // The stored update check described the image from before the update, so a successful update
  // removes it.
  EXPECT_FALSE(fs::exists(cache));
}

// The CLI exits with 4 while its QEMU lives on. The supervisor must leave Stopping on the failure
// path too, or the VM would look as if it were still stopping and refuse later changes.
TEST_F(VmUpdate, AFailedVmUpdateStillSettlesTheState) {
  const auto pid = start_vm();
  cli_.set("vm.update.exit", "4").set("vm.update.files", "1");
  page_test::Page page(app_);
  auto [ok, id] = apply("vm");
  ASSERT_TRUE(ok) << id;
  page.follow_run(1);
  auto exit = page.wait_for("update-exit:1");
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, json::parse(R"({"code":null,"success":false})"));
  const auto state = vm_->current_state();
  auto running = state.get_if<VmState::Running>();
  ASSERT_TRUE(running) << state.display_label();
  EXPECT_EQ(running->pid, pid);
  auto lines = page.lines(1);
  ASSERT_FALSE(lines.empty());
  // The failure line is last because the run reports it only after the CLI has exited and both
  // pipes have been read.
  EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{"stderr", "! exit Some(4)"}));
  auto log = page_test::update_log(*ring_);
  // The two entries are searched for and not indexed, since stdout and stderr are read by separate
  // tasks. The first is an error because of its "event" value, the second because of its stream.
  EXPECT_NE(std::find(log.begin(), log.end(), R"(error [vm][stdout] {"event":"error","message":"could not replace the VM image"})"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "error [vm][stderr] Error: could not replace the VM image"), log.end());
}

}  // namespace
}  // namespace app::updates
