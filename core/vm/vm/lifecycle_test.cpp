// Start, stop, restart, hibernate and wake through the test build's stand-in
// for the product CLI, which runs a real QEMU without a guest in the VM
// state directory of the test's home.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/vm/vm/host_probes.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "support/vm_fixture.hpp"
#include "test_support/test_paths.hpp"

namespace core::vm {
namespace {

using namespace test_support::vm_tests;

// Compares level and text exactly; a line that merely contains the text does not count.
bool has(const std::vector<LogLine>& lines, const LogLine& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// The message of a failed operation, or "ok".
std::string op_outcome(rt::Task<void> op) {
  // Only VmError becomes text; an exception of another type leaves through finish and fails the
  // test. The task is passed as a parameter, so it lives in the coroutine's own frame.
  return finish([](rt::Task<void> t) -> rt::Task<std::string> {
    try {
      co_await std::move(t);
      co_return "ok";
    } catch (const VmError& e) {
      co_return std::string(e.what());
    }
  }(std::move(op)));
}

// The stand-in's sections (cli_.script) answer before its built-in commands.
class Lifecycle : public test_support::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would use a half-built fixture.
    if (HasFatalFailure()) return;
    cli_.set("vm.no-qga");
    vm_ = VmSupervisor::create(cli::CliRunner::create(test_support::kFakeLunaric), paths_);
    // Subscribed before any operation runs, so the tests can compare the log from its very first
    // line.
    log_.emplace(vm_->subscribe_log());
  }

  // Tests that start QEMU without this helper, such as those that pass restart to op_outcome, call
  // remember themselves.
  void run(rt::Task<void> op) {
    finish(std::move(op));
    pid_files_.remember();
  }

  // Gives what was logged since the last call and empties the queue, so a bare call to lines() in
  // a test discards everything up to that point.
  std::vector<LogLine> lines() { return drain(*log_); }

  std::shared_ptr<VmSupervisor> vm_;
  std::optional<VmSupervisor::LogReceiver> log_;
};

// Takes one QEMU process through the whole cycle and checks state and log after each step; pid and
// start time must stay the same until the stop.
TEST_F(Lifecycle, StartPauseWakeStopWithARealQemu) {
  run(vm_->start());
  auto pid = read_live_pid(paths_.pid_file());
  // The streamed lines() is evaluated only when the assertion fails, so on success the log is
  // still complete for the checks below.
  ASSERT_TRUE(pid.has_value()) << ::testing::PrintToString(lines());
  // The start time is the pid file's modification time, so the test can work out the exact
  // expected state from the same file.
  VmState running = VmState::Running{.pid = *pid, .started_at = pidfile_mtime_or_now(paths_.pid_file())};
  EXPECT_EQ(vm_->current_state(), running);
  auto started = lines();
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(started[0], (LogLine{LogLevel::Info, "Starting VM via `lunaric vm start`…"}));
  EXPECT_EQ(started[1].level, LogLevel::Info);
  EXPECT_TRUE(started[1].text.starts_with("vm start: [1/4] Preparing VM state directory")) << started[1];
  EXPECT_NE(started[1].text.find(fmt::format("[4/4] VM is running (qemu pid {})", *pid)), std::string::npos)
      << "the success line carries the whole output";

  EXPECT_EQ(op_outcome(vm_->pause()), "ok");
  auto r = *running.get_if<VmState::Running>();
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Paused{.pid = r.pid, .started_at = r.started_at}));
  EXPECT_EQ(vm_->current_state().display_label(), "Hibernated");
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Hibernating VM via QMP stop (user-requested)"}}));

  EXPECT_EQ(op_outcome(vm_->wake()), "ok");
  // Equal to the state before the pause, start time included: waking resumes the same process and
  // does not begin a new run.
  EXPECT_EQ(vm_->current_state(), running);
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Waking hibernated VM via QMP cont"}}));

  run(vm_->stop());
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  // Checked apart from the state, because Stopped can be reported while the process still lives,
  // as the survivor test below shows.
  EXPECT_TRUE(process_gone(*pid));
  auto stopped = lines();
  ASSERT_EQ(stopped.size(), 2u) << ::testing::PrintToString(stopped);
  EXPECT_EQ(stopped[0], (LogLine{LogLevel::Info, "Stopping VM via `lunaric vm stop`…"}));
  EXPECT_EQ(stopped[1], (LogLine{LogLevel::Info, fmt::format("vm stop: Stopping VM (qemu pid {})\nVM stopped", *pid)}));
  EXPECT_TRUE(vm_->live_unconfirmed().empty());
}

TEST_F(Lifecycle, StartFromPausedWakesInstead) {
  run(vm_->start());
  ASSERT_TRUE(vm_->current_state().is<VmState::Running>());
  ASSERT_EQ(op_outcome(vm_->pause()), "ok");
  ASSERT_TRUE(vm_->current_state().is<VmState::Paused>());
  // Drops the lines of the start and the pause, so the comparison below sees only the second
  // start.
  lines();
  run(vm_->start());
  EXPECT_TRUE(vm_->current_state().is<VmState::Running>());
  // Comparing the whole list also shows that no "Starting VM" line appeared, so the paused VM was
  // not sent through the start command.
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "VM is hibernated; waking instead of starting"},
                                        {LogLevel::Info, "Waking hibernated VM via QMP cont"}}));
}

TEST_F(Lifecycle, StartFailureStoresTheBannerAndLogsTheTail) {
  cli_.set("vm.start.fail", "no image");
  run(vm_->start());
  // The state keeps only the error line, while the log line checked below carries the exit code
  // and the output tail.
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{"Error: no image"}));
  auto got = lines();
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1].level, LogLevel::Error);
  EXPECT_TRUE(got[1].text.starts_with("vm start failed (exit 1): ")) << got[1];
  EXPECT_NE(got[1].text.find("Error: no image"), std::string::npos) << got[1];
  EXPECT_FALSE(read_live_pid(paths_.pid_file()).has_value());
}

TEST_F(Lifecycle, FailureLineKeepsTheLastTwentyOutputLines) {
  // A script is plain text: a "when" line selects the command, each "out" line is printed, and
  // "exit" sets the code.
  std::string text = "when vm start\n";
  std::vector<std::string> out;
  for (int i = 1; i <= 24; ++i) out.push_back(fmt::format("step {}", i));
  out.push_back("Error: disk image missing");
  out.push_back("see the log");
  for (const auto& l : out) text += "out " + l + "\n";
  text += "exit 3\n";
  cli_.script(text);
  run(vm_->start());

  std::string tail;
  // There are 24 steps and two closing lines, 26 in all, so the loop begins at index 6 and the
  // tail at "step 7".
  for (std::size_t i = out.size() - 20; i < out.size(); ++i) tail += (tail.empty() ? "" : "\n") + out[i];
  // The error line is the last but one, which shows that it is picked by its prefix and not by its
  // position.
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{"Error: disk image missing"}));
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Starting VM via `lunaric vm start`…"},
                                        {LogLevel::Error, "vm start failed (exit 3): " + tail}}));
}

TEST_F(Lifecycle, SignalDeathReportsExitMinusOneWithTheRunnersMessage) {
  // A process killed by a signal has no exit code, which shows as -1. It printed nothing either,
  // so the state falls back to the generated text and the log to the runner's own message.
  cli_.script("when vm start\nraise KILL\n");
  run(vm_->start());
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{"lunaric vm start exit=-1"}));
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Starting VM via `lunaric vm start`…"},
                                        {LogLevel::Error, "vm start failed (exit -1): lunaric exited -1"}}));
}

TEST_F(Lifecycle, SuccessfulStartWithoutQemuEndsStopped) {
  // The command claims success but starts nothing, so there is no pid file to converge on and the
  // state must not stay at Starting.
  cli_.script("when vm start\nexit 0\n");
  run(vm_->start());
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  // Empty output is logged as "ok".
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Starting VM via `lunaric vm start`…"},
                                        {LogLevel::Info, "vm start: ok"}}));
}

// Which --vm-source a start passes: the override, else LUNARIC_VM_DIR (an
// empty value is no value), else the trimmed artifact-dir file, else none.
TEST_F(Lifecycle, VmSourceChoice) {
  // An unset field means that the source is absent in that case; an empty env_dir differs from
  // that, since the variable is then set to an empty string.
  struct Case {
    const char* name;
    std::optional<std::string> override_dir;
    std::optional<std::string> env_dir;
    std::optional<std::string> file;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"override first", "/over", "/env", "/file\n", {"vm", "start", "--vm-source", "/over"}},
      {"environment next", std::nullopt, "/env", "/file\n", {"vm", "start", "--vm-source", "/env"}},
      {"empty environment is unset", std::nullopt, "", "/file\n", {"vm", "start", "--vm-source", "/file"}},
      {"file trimmed", std::nullopt, std::nullopt, "  /from file/dir \n", {"vm", "start", "--vm-source", "/from file/dir"}},
      {"blank file", std::nullopt, std::nullopt, " \n\t\n", {"vm", "start"}},
      {"no file", std::nullopt, std::nullopt, std::nullopt, {"vm", "start"}},
  };
  auto record = home_ / "record.jsonl";
  cli_.set("record", record.string());
  // This script leaves no QEMU behind, so each start ends in Stopped and the next case can start
  // again.
  cli_.script("when vm start\nexit 0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole file is parsed as one JSON value below, so an entry left from the previous case
    // must not remain.
    fs::remove(record);
    fs::remove(paths_.artifact_dir_file());
    if (c.file) home_.write(fs::relative(paths_.artifact_dir_file(), home_.path()).string(), *c.file);
    if (c.env_dir)
      env_.set("LUNARIC_VM_DIR", *c.env_dir);
    else
      env_.unset("LUNARIC_VM_DIR");
    auto dir = c.override_dir ? std::optional<fs::path>(*c.override_dir) : std::nullopt;
    // An empty optional clears the override that an earlier case has set.
    finish(vm_->set_artifact_dir(dir));
    run(vm_->start());
    auto recorded = nlohmann::json::parse(TempDir::read(record));
    EXPECT_EQ(recorded["args"].get<std::vector<std::string>>(), c.args);
  }
}

// Setting the override to nothing must remove it, not store an empty directory that would still
// win over the environment.
TEST_F(Lifecycle, ClearedOverrideFallsBackToTheEnvironment) {
  auto record = home_ / "record.jsonl";
  cli_.set("record", record.string());
  env_.set("LUNARIC_VM_DIR", "/env");
  cli_.script("when vm start\nexit 0\n");
  finish(vm_->set_artifact_dir(fs::path("/over")));
  finish(vm_->set_artifact_dir(std::nullopt));
  run(vm_->start());
  EXPECT_EQ(nlohmann::json::parse(TempDir::read(record))["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"vm", "start", "--vm-source", "/env"}));
}

// A stop that reports success while QEMU lives must block later starts, and the block must lift by
// itself once the process has exited.
TEST_F(Lifecycle, SurvivorOfAStopBlocksStartsUntilItExits) {
  run(vm_->start());
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());

  cli_.set("vm.stop.leave-qemu");
  run(vm_->stop());
  // Switched off again so that the last stop of the test really ends its QEMU.
  cli_.unset("vm.stop.leave-qemu");
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  ASSERT_FALSE(process_gone(*pid));
  // The state says Stopped, so this list is the only trace the supervisor keeps of the surviving
  // process.
  EXPECT_EQ(vm_->live_unconfirmed(), (std::vector<std::int32_t>{*pid}));
  lines();

  auto refusal = fmt::format("Cannot start: a previous qemu (pid {}) is still alive", *pid);
  run(vm_->start());
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{refusal}));
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Error, refusal}}));
  EXPECT_FALSE(fs::exists(paths_.pid_file())) << "a refused start runs no command";

  ::kill(*pid, SIGKILL);
  // SIGKILL takes effect asynchronously; the loop allows 200 times 10 ms, about two seconds, for
  // the process to go.
  for (int i = 0; i < 200 && !process_gone(*pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(process_gone(*pid));
  // The state is Error from the refusal, which a start accepts as a starting point just like
  // Stopped.
  run(vm_->start());
  auto next = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(next.has_value()) << ::testing::PrintToString(lines());
  EXPECT_NE(*next, *pid);
  ASSERT_TRUE(vm_->current_state().is<VmState::Running>());
  EXPECT_EQ(std::get<VmState::Running>(vm_->current_state().value).pid, *next);
  run(vm_->stop());
}

// The state does not gate a stop, so the command runs even when nothing is believed to be running,
// and its answer is logged.
TEST_F(Lifecycle, StopFromStoppedStillRunsTheCommand) {
  run(vm_->stop());
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Stopping VM via `lunaric vm stop`…"},
                                        {LogLevel::Info, "vm stop: VM is not running"}}));
}

TEST_F(Lifecycle, FailedStopLeavesError) {
  run(vm_->start());
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  cli_.set("vm.stop.fail", "guest busy");
  lines();
  run(vm_->stop());
  // The stop had moved the state to Stopping, and a failure during a transition becomes the Error
  // state.
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Error{"Error: guest busy"}));
  // The command prints a single line, so here the tail in the log and the line in the state are
  // the same text.
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Stopping VM via `lunaric vm stop`…"},
                                        {LogLevel::Error, "vm stop failed (exit 1): Error: guest busy"}}));
  // QEMU still runs: the stop's pid hint is remembered.
  EXPECT_EQ(vm_->live_unconfirmed(), (std::vector<std::int32_t>{*pid}));
}

// The states are planted with set_state and no QEMU runs, so these answers can only come from the
// state check that precedes the monitor command.
TEST_F(Lifecycle, StateRefusalsOfPauseAndWake) {
  auto t = time::now();
  struct Case {
    VmState state;
    bool pause;
    const char* text;
  };
  std::vector<Case> cases = {
      {VmState::Stopped{}, true, "VM is not running"},
      {VmState::Error{"x"}, true, "VM is not running"},
      {VmState::Paused{.pid = 1, .started_at = t}, true, "VM is not running"},
      {VmState::Starting{}, true, "VM is not running"},
      {VmState::Running{.pid = 1, .started_at = t}, false, "VM is not hibernated"},
      {VmState::Stopped{}, false, "VM is not hibernated"},
      {VmState::Stopping{}, false, "VM is not hibernated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.display_label());
    vm_->set_state(c.state);
    EXPECT_EQ(op_outcome(c.pause ? vm_->pause() : vm_->wake()), c.text);
    // A refusal must leave the state exactly as it was, pid and start time included.
    EXPECT_EQ(vm_->current_state(), c.state);
  }
}

TEST_F(Lifecycle, StartIgnoredWhileRunningOrInFlight) {
  auto t = time::now();
  struct Case {
    VmState state;
    LogLine line;
  };
  std::vector<Case> cases = {
      {VmState::Running{.pid = 1, .started_at = t}, {LogLevel::Info, "VM already running; ignoring redundant start"}},
      {VmState::Starting{}, {LogLevel::Warn, "VM transition still in flight; ignoring start until it settles"}},
      {VmState::Stopping{}, {LogLevel::Warn, "VM transition still in flight; ignoring start until it settles"}},
  };
  auto record = home_ / "record.jsonl";
  cli_.set("record", record.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.display_label());
    vm_->set_state(c.state);
    run(vm_->start());
    EXPECT_EQ(vm_->current_state(), c.state);
    EXPECT_EQ(lines(), (std::vector<LogLine>{c.line}));
  }
  // Checked once after the loop, which covers all three states.
  EXPECT_FALSE(fs::exists(record)) << "no command may run";
}

// With no QEMU there is no socket, so the connection fails. The start swallows the failure, logs
// it as a warning and leaves the state at Paused.
TEST_F(Lifecycle, StartWhilePausedWithoutAMonitorLogsTheWakeFailure) {
  auto paused = VmState(VmState::Paused{.pid = 1, .started_at = time::now()});
  vm_->set_state(paused);
  run(vm_->start());
  EXPECT_EQ(vm_->current_state(), paused);
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "VM is hibernated; waking instead of starting"},
                                        {LogLevel::Warn, "Wake failed: qmp connect: No such file or directory (os error 2)"}}));
}

// With nothing to stop, the log goes straight from the restart line to the start line, without a
// stop command in between.
TEST_F(Lifecycle, RestartFromStoppedStarts) {
  EXPECT_EQ(op_outcome(vm_->restart()), "ok");
  // The restart went through op_outcome and not through run, so the new pid file has to be noted
  // here.
  pid_files_.remember();
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(std::get<VmState::Running>(vm_->current_state().value).pid, *pid);
  auto got = lines();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (LogLine{LogLevel::Info, "Restarting VM…"}));
  EXPECT_EQ(got[1], (LogLine{LogLevel::Info, "Starting VM via `lunaric vm start`…"}));
  run(vm_->stop());
}

TEST_F(Lifecycle, RestartFromRunningReplacesTheQemu) {
  run(vm_->start());
  auto first = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(first.has_value());
  lines();
  EXPECT_EQ(op_outcome(vm_->restart()), "ok");
  pid_files_.remember();
  auto second = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // A different pid in the file is not enough; the old process must be gone as well.
  EXPECT_TRUE(process_gone(*first));
  ASSERT_TRUE(vm_->current_state().is<VmState::Running>());
  EXPECT_EQ(std::get<VmState::Running>(vm_->current_state().value).pid, *second);
  auto got = lines();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], (LogLine{LogLevel::Info, "Restarting VM…"}));
  EXPECT_EQ(got[1], (LogLine{LogLevel::Info, "Stopping VM for restart…"}));
  EXPECT_EQ(got[2], (LogLine{LogLevel::Info, "Stopping VM via `lunaric vm stop`…"}));
  // Searched for instead of indexed, because the result of the stop command is logged in between.
  EXPECT_TRUE(has(got, {LogLevel::Info, "Starting VM via `lunaric vm start`…"}));
  run(vm_->stop());
}

// Two ways for a restart to fail: the start command fails and its error line is passed on, or a
// transition is under way and nothing is begun.
TEST_F(Lifecycle, RestartReportsAFailedStartAndRefusesInFlight) {
  cli_.set("vm.start.fail", "no image");
  EXPECT_EQ(op_outcome(vm_->restart()), "VM failed to start after restart: Error: no image");

  // Planted by hand, so no operation holds the lock and the refusal comes from the state check,
  // not from a wait for the lock.
  vm_->set_state(VmState::Stopping{});
  lines();
  auto text = "VM transition already in progress — retry restart once it settles";
  EXPECT_EQ(op_outcome(vm_->restart()), text);
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Info, "Restarting VM…"}, {LogLevel::Error, text}}));
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopping{}));
}

TEST_F(Lifecycle, DestructiveLockGivesUpWhileAStartHoldsIt) {
  auto gate = home_ / "gate";
  // The start command blocks until the gate file appears, and the start holds the lifecycle lock
  // for all that time.
  cli_.script(fmt::format("when vm start\nwait-file {}\nexit 0\n", gate.string()));
  // Runs on the executor and reports through a future, so the test thread stays free to compete
  // for the lock.
  auto start = rt::asio::co_spawn(rt::executor(), vm_->start(), rt::asio::use_future);
  // The start has begun once it says so; its line comes after the state.
  LogLine starting{LogLevel::Info, "Starting VM via `lunaric vm start`…"};
  // Waiting for this line makes sure that the start owns the lock and has set Starting before the
  // test tries to take the lock.
  auto before = drain_until(*log_, starting);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back(), starting) << ::testing::PrintToString(before);
  ASSERT_TRUE(vm_->current_state().is<VmState::Starting>());

  auto busy = "another VM lifecycle operation is still running — disk grow not started";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(op_outcome([](std::shared_ptr<VmSupervisor> vm) -> rt::Task<void> {
              // A limit of 200 ms replaces the default, so the refusal comes quickly.
              co_await vm->lock_for_destructive_op("disk grow", 200ms);
            }(vm_)),
            busy);
  // The bound is far above 200 ms to tolerate a slow machine; it only has to tell the short limit
  // from a long wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the short limit was not used";
  EXPECT_EQ(lines(), (std::vector<LogLine>{{LogLevel::Error, busy}}));

  // Opens the gate and lets the start command exit.
  home_.write("gate", "");
  ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
  start.get();
  // The script started no QEMU, so a successful start ends as Stopped.
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  // Turns a refusal into an empty optional, so that the expectation below reports it instead of an
  // exception.
  auto guard = finish([](std::shared_ptr<VmSupervisor> vm) -> rt::Task<std::optional<VmSupervisor::LifecycleGuard>> {
    try {
      co_return co_await vm->lock_for_destructive_op("disk grow", 5s);
    } catch (const VmError&) {
      co_return std::nullopt;
    }
  }(vm_));
  EXPECT_TRUE(guard.has_value()) << "the lock is free once the start ended";
}

// What an operation answered, and the state at that moment.
struct Answer {
  std::string outcome;  // "ok" or the error text
  VmState state;
};

// Reads the state in the same coroutine, directly after the operation has ended, so that the
// answer does not depend on when the test thread looks.
rt::Task<Answer> answer_of(std::shared_ptr<VmSupervisor> vm, rt::Task<void> op) {
  std::string outcome = "ok";
  try {
    co_await std::move(op);
  } catch (const VmError& e) {
    outcome = e.what();
  }
  co_return Answer{std::move(outcome), vm->current_state()};
}

// While a slow start holds the lifecycle lock, pause, wake and stop wait for
// it: each answers only once the start has ended, and acts on the state the
// start left, never on Starting.
TEST_F(Lifecycle, PauseWakeAndStopWaitForAStartInProgress) {
  // Holds each start for a second, long enough for the test to see Starting and to launch the
  // second operation.
  cli_.set("vm.start.delay-ms", "1000");
  struct Case {
    const char* name;
    std::function<rt::Task<void>(VmSupervisor&)> op;
    std::string outcome;
    // A predicate and not a value, because the pid and start time are unknown until the QEMU runs.
    std::function<bool(const VmState&)> state_after;
    std::optional<LogLine> first_line;  // the operation's first log line
  };
  const Case cases[] = {
      {"pause", [](VmSupervisor& vm) { return vm.pause(); }, "ok",
       [](const VmState& s) { return s.is<VmState::Paused>(); },
       LogLine{LogLevel::Info, "Hibernating VM via QMP stop (user-requested)"}},
      {"wake", [](VmSupervisor& vm) { return vm.wake(); }, "VM is not hibernated",
       [](const VmState& s) { return s.is<VmState::Running>(); }, std::nullopt},
      {"stop", [](VmSupervisor& vm) { return vm.stop(); }, "ok",
       [](const VmState& s) { return s.is<VmState::Stopped>(); },
       LogLine{LogLevel::Info, "Stopping VM via `lunaric vm stop`…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines();
    auto start = rt::asio::co_spawn(rt::executor(), vm_->start(), rt::asio::use_future);
    // The second operation may be launched only once the start holds the lock, or it could run
    // first; the loop allows about 2.5 seconds.
    for (int i = 0; i < 500 && !vm_->current_state().is<VmState::Starting>(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(vm_->current_state().is<VmState::Starting>());
    auto answer = rt::asio::co_spawn(rt::executor(), answer_of(vm_, c.op(*vm_)), rt::asio::use_future);
    // The start is waited for first, as the other operation cannot finish before the lock is
    // released.
    ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
    start.get();
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto got = answer.get();
    pid_files_.remember();

    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_TRUE(c.state_after(got.state)) << "answered in state " << got.state.display_label();
    // Where lines stand in the log (its size when absent).
    auto log = lines();
    // Finds the start's result line, not its announcement: the result begins with "vm start: ",
    // whereas the announcement begins with "Starting VM".
    auto started = std::find_if(log.begin(), log.end(), [](const LogLine& l) {
                     return l.level == LogLevel::Info && l.text.starts_with("vm start: ");
                   }) - log.begin();
    // An index equal to the size means that the line is absent.
    EXPECT_LT(std::size_t(started), log.size()) << "the start did not succeed: " << ::testing::PrintToString(log);
    if (c.first_line) {
      auto acted = std::find(log.begin(), log.end(), *c.first_line) - log.begin();
      EXPECT_LT(std::size_t(acted), log.size()) << "it did not act: " << ::testing::PrintToString(log);
      // The order in the log is the proof: the operation's first line must stand after the start's
      // result.
      EXPECT_LT(started, acted) << "it acted before the start had ended: " << ::testing::PrintToString(log);
    }
    // Brings each case back to Stopped for the next one; after the stop case it is simply a second
    // stop, which is allowed.
    run(vm_->stop());
    ASSERT_TRUE(vm_->current_state().is<VmState::Stopped>());
  }
}

// The building blocks for holders of the lifecycle lock refuse, before doing
// anything, a guard that holds another lock or nothing.
TEST_F(Lifecycle, LockedOperationsRefuseAGuardThatDoesNotHoldTheLifecycleLock) {
  auto record = home_ / "record.jsonl";
  cli_.set("record", record.string());
  struct Case {
    const char* name;
    std::function<rt::Task<void>(VmSupervisor::LifecycleGuard&)> op;
  } cases[] = {
      {"start", [&](VmSupervisor::LifecycleGuard& g) { return vm_->start_locked(g); }},
      {"stop", [&](VmSupervisor::LifecycleGuard& g) { return vm_->stop_locked(g); }},
      {"wake", [&](VmSupervisor::LifecycleGuard& g) { return vm_->wake_locked(g); }},
      {"confirmed stop", [&](VmSupervisor::LifecycleGuard& g) { return vm_->stop_and_confirm_exit(g, "disk grow"); }},
  };
  rt::AsyncMutex other;
  // A valid, held guard of a different mutex, so the check must compare the lock and not merely
  // ask whether the guard holds one.
  auto foreign = other.try_lock();
  ASSERT_TRUE(foreign.has_value());
  VmSupervisor::LifecycleGuard empty;
  for (const auto& c : cases) {
    // Goes through pointers, so that the very same guard objects are handed to each operation and
    // can be told apart for the trace text.
    for (auto* guard : {&*foreign, &empty}) {
      SCOPED_TRACE(std::string(c.name) + (guard == &empty ? " with an empty guard" : " with another lock's guard"));
      // The tasks do their work only when awaited, so the exception appears in finish and not in
      // the call that makes the task.
      EXPECT_THROW(finish(c.op(*guard)), std::logic_error);
    }
  }
  EXPECT_FALSE(fs::exists(record)) << "no command may run";
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  // An empty log shows that the refusal comes before the operations announce themselves.
  EXPECT_TRUE(lines().empty());

  // The supervisor's own guard is accepted.
  auto guard = finish(vm_->lock_for_destructive_op("disk grow", 5s));
  // The VM is stopped and no process survives, so the confirmed stop has nothing to do and returns
  // normally.
  EXPECT_NO_THROW(finish(vm_->stop_and_confirm_exit(guard, "disk grow")));
}

// What disk growth does before its work: the lock, then a confirmed stop.
rt::Task<void> confirmed_stop(std::shared_ptr<VmSupervisor> vm, std::string label) {
  // The guard stays in this frame until the confirmed stop has ended, so the lock is not released
  // between the two steps.
  auto guard = co_await vm->lock_for_destructive_op(label);
  co_await vm->stop_and_confirm_exit(guard, label);
}

// The state settles to Stopped, which ends the wait, but the pid noted before the stop is still
// alive, and that alone must abort the operation.
TEST_F(Lifecycle, ConfirmedStopRefusesWhenQemuOutlivesTheStop) {
  run(vm_->start());
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  cli_.set("vm.stop.leave-qemu");
  lines();
  auto text = fmt::format("qemu (pid {}) is still alive after stop — aborting disk grow", *pid);
  EXPECT_EQ(op_outcome(confirmed_stop(vm_, "disk grow")), text);
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
  auto got = lines();
  // The third line is the stop command's own output, which is left unchecked.
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], (LogLine{LogLevel::Info, "Stopping VM for disk grow…"}));
  EXPECT_EQ(got[1], (LogLine{LogLevel::Info, "Stopping VM via `lunaric vm stop`…"}));
  EXPECT_EQ(got[3], (LogLine{LogLevel::Error, text}));
  // The survivor stays remembered after the refusal, so later starts are refused as well.
  EXPECT_EQ(vm_->live_unconfirmed(), (std::vector<std::int32_t>{*pid}));
}

TEST_F(Lifecycle, ConfirmedStopWaitsUntilTheVmIsReallyGone) {
  run(vm_->start());
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  // A stop command that reports success while QEMU keeps running: the state
  // converges back to Running and the confirmed stop has to wait.
  cli_.script("when vm stop\nexit 0\n");
  lines();
  auto stop = rt::asio::co_spawn(rt::executor(), confirmed_stop(vm_, "/var reset"), rt::asio::use_future);
  std::vector<LogLine> got;
  // Each call to lines() empties the queue, so the batches are collected in one list; the loop
  // gives up after about five seconds.
  for (int i = 0; i < 500 && !has(got, {LogLevel::Info, "vm stop: ok"}); ++i) {
    std::this_thread::sleep_for(10ms);
    for (auto& l : lines()) got.push_back(l);
  }
  ASSERT_TRUE(has(got, {LogLevel::Info, "vm stop: ok"})) << ::testing::PrintToString(got);
  // The stop command has already returned here, so a future that is still pending means that the
  // operation is waiting for the state to change.
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout) << "the confirmed stop did not wait for the VM";
  EXPECT_TRUE(vm_->current_state().is<VmState::Running>());

  ::kill(*pid, SIGKILL);
  for (int i = 0; i < 200 && !process_gone(*pid); ++i) std::this_thread::sleep_for(10ms);
  // Moves the state from Running to Stopped, which the waiting loop then sees at its next poll;
  // killing the process alone does not change the state.
  finish(vm_->reconcile_once());
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(stop.get());
  EXPECT_EQ(vm_->current_state(), VmState(VmState::Stopped{}));
}

// Covers two places of failure: a path found not to exist before a process is spawned, and a bare
// name for which the spawn itself fails. Both must end with the same "preflight: " form.
TEST_F(Lifecycle, ACliThatCannotBeStartedPutsTheReasonInTheState) {
  auto missing = home_ / "no-such-dir" / "lunaric";
  struct Case {
    const char* name;
    std::filesystem::path binary;
    std::string reason;
  } cases[] = {
      {"absolute path that does not exist", missing,
       fmt::format("lunaric binary '{}' does not exist", missing.string())},
      {"bare name found nowhere on the search path", "lunaric-not-installed-anywhere",
       "failed to spawn lunaric: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own supervisor, since the one in the fixture has a working command, and
    // therefore needs its own log subscription.
    auto vm = VmSupervisor::create(cli::CliRunner::create(c.binary), paths_);
    auto log = vm->subscribe_log();
    auto message = "preflight: " + c.reason;
    // The start returns normally although the command never ran; the reason is found only in the
    // state and the log.
    finish(vm->start());
    EXPECT_EQ(vm->current_state(), VmState(VmState::Error{message}));
    EXPECT_EQ(drain(log), (std::vector<LogLine>{{LogLevel::Info, "Starting VM via `lunaric vm start`…"},
                                             {LogLevel::Error, "vm start: " + message}}));

    // Outside a transition the state is left alone, and the caller gets the text.
    vm->set_state(VmState::Stopped{});
    // Called directly, without a start or stop around it, so the exception is not swallowed and
    // its text can be compared.
    EXPECT_EQ(op_outcome(vm->run_cli_command({"vm", "stop"}, "vm stop")), message);
    EXPECT_EQ(vm->current_state(), VmState(VmState::Stopped{}));
  }
}

}  // namespace
}  // namespace core::vm
