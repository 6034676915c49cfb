// The test build's stand-in for the product CLI starts and stops a real QEMU
// the way the VM supervisor expects the product CLI to: these tests hold it
// to the state directory's contract (live pid in qemu.pid, a QMP monitor on
// qmp.sock, nothing left behind after a stop).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/qemu/qmp.hpp"
#include "core/rt/child.hpp"
#include "core/rt/line_reader.hpp"
#include "core/vm/host_probes.hpp"
#include "core/vm/state_paths.hpp"
#include "core/vm/vm_test_support.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::vm {
namespace {

namespace fs = std::filesystem;
using test_support::clear_fake_cli_env;
using test_support::ended;
using test_support::finish;
using test_support::kQemu;
using test_support::ScopedEnv;
using test_support::TempDir;

// The code stays -1 until the child has been waited for.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The stand-in's run with the test's environment, both streams gathered.
Outcome run_cli(std::vector<std::string> args) {
  // The arguments are passed as a coroutine parameter, not captured, so they live in the
  // coroutine's own frame across its suspensions.
  return finish([](std::vector<std::string> a) -> rt::Task<Outcome> {
    auto child = rt::Child::spawn({.program = test_support::kFakeLunaric, .args = std::move(a)});
    // Both streams are read to their end before the wait. A pipe ends only when its last writer
    // has closed it, so this returns from "vm start" only if the QEMU left running does not hold
    // these pipes. A line feed is put after each line, even a last one that came without.
    rt::LineReader out(child.take_stdout());
    rt::LineReader err(child.take_stderr());
    Outcome o;
    while (auto line = co_await out.next_line()) o.out += *line + "\n";
    while (auto line = co_await err.next_line()) o.err += *line + "\n";
    o.code = (co_await child.wait()).code_or_minus_one();
    co_return o;
  }(std::move(args)));
}

class FakeCliVm : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs. A missing QEMU fails the
    // test instead of skipping it.
    if (!fs::exists(kQemu)) GTEST_FAIL() << kQemu << " is missing (Debian package qemu-system-x86)";
    clear_fake_cli_env(env_, home_.path());
  }

  // No QEMU or guest agent outlives the test, whatever it left in the files.
  void TearDown() override { pid_files_.kill_survivors(); }

  TempDir home_;
  ScopedEnv env_;
  // Order matters: the paths are built from home_, and pid_files_ below from the paths.
  StatePaths paths_ = StatePaths::default_for_home(home_.path());
  test_support::VmPidFiles pid_files_{paths_};
};

TEST_F(FakeCliVm, StartRunsQemuThatAnswersQmpAndStopEndsIt) {
  auto started = run_cli({"vm", "start", "--vm-source", "/src/vm"});
  // Comes before the first fatal check, so that TearDown knows the processes even if the test
  // stops there, and still knows them after a stop has deleted the pid files.
  pid_files_.remember();
  ASSERT_EQ(started.code, 0) << started.out << started.err;

  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  EXPECT_FALSE(ended(*pid));
  // An answer of false means that the monitor replied and the VM is not paused; no answer would be
  // an empty optional, as expected after the stop.
  EXPECT_EQ(std::optional<bool>(false), finish(qemu::qmp_paused(paths_.qmp_socket())));
  EXPECT_EQ(TempDir::read(paths_.artifact_dir_file()), "/src/vm\n");
  std::optional<pid_t> agent;
  // The agent is checked only where it is installed; the rest of the test holds without it.
  if (fs::exists("/usr/sbin/qemu-ga")) {
    agent = read_live_pid(paths_.root() / "qga.pid");
    ASSERT_TRUE(agent.has_value()) << started.err;
    EXPECT_TRUE(fs::exists(paths_.qga_socket()));
  }

  auto again = run_cli({"vm", "start"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("Error: "), std::string::npos) << again.err;
  EXPECT_EQ(read_live_pid(paths_.pid_file()), pid) << "a refused start must leave the running VM alone";

  auto stopped = run_cli({"vm", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  EXPECT_TRUE(ended(*pid));
  if (agent) {
    EXPECT_TRUE(ended(*agent));
  }
  EXPECT_FALSE(fs::exists(paths_.pid_file()));
  EXPECT_FALSE(fs::exists(paths_.qmp_socket()));
  EXPECT_FALSE(fs::exists(paths_.qga_socket()));
  EXPECT_EQ(std::optional<bool>(), finish(qemu::qmp_paused(paths_.qmp_socket())));

  // Stopping when nothing runs is a success with a message, not an error.
  auto idle = run_cli({"vm", "stop"});
  EXPECT_EQ(idle.code, 0);
  EXPECT_NE(idle.out.find("VM is not running"), std::string::npos) << idle.out;
}

TEST_F(FakeCliVm, StartReportsAQemuThatCannotStart) {
  // The program `false` exits at once with a failure, which stands for a QEMU that cannot start.
  env_.set("FAKE_LUNARIC_QEMU", "false").set("FAKE_LUNARIC_VM_NO_QGA", "1");
  auto started = run_cli({"vm", "start"});
  pid_files_.remember();
  EXPECT_EQ(started.code, 1);
  // rfind with position 0 tests for a prefix: the extracted line has to begin with "Error: ".
  EXPECT_EQ(extract_banner_line(started.out + started.err, started.code, "vm start").rfind("Error: ", 0), 0u)
      << started.out << started.err;
  EXPECT_FALSE(read_live_pid(paths_.pid_file()).has_value());
}

TEST_F(FakeCliVm, ScriptSectionAnswersBeforeTheBuiltInStart) {
  auto script = home_.write("script", "when vm start\nerr Error: scripted\nexit 7\n");
  env_.set("FAKE_LUNARIC_SCRIPT", script.string());
  auto started = run_cli({"vm", "start"});
  pid_files_.remember();
  // The script's own code and text come back unchanged, and the missing pid file shows that the
  // built-in start did not run.
  EXPECT_EQ(started.code, 7);
  EXPECT_EQ(started.err, "Error: scripted\n");
  EXPECT_FALSE(fs::exists(paths_.pid_file()));
}

TEST_F(FakeCliVm, StopCanLeaveQemuRunningWhileClearingItsFiles) {
  env_.set("FAKE_LUNARIC_VM_NO_QGA", "1");
  ASSERT_EQ(run_cli({"vm", "start"}).code, 0);
  pid_files_.remember();
  // Read before the stop, because the file is gone afterwards and the pid is needed to see that
  // QEMU lives on.
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());

  // Set only after the start, so it affects the stop alone. TearDown ends the survivor through the
  // pid remembered above.
  env_.set("FAKE_LUNARIC_VM_STOP_LEAVE_QEMU", "1");
  EXPECT_EQ(run_cli({"vm", "stop"}).code, 0);
  EXPECT_FALSE(fs::exists(paths_.pid_file()));
  EXPECT_FALSE(ended(*pid)) << "the survivor is what the supervisor must notice";
}

}  // namespace
}  // namespace core::vm
