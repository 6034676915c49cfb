// The test build's stand-in for the product CLI starts and stops a real QEMU
// the way the VM supervisor expects the product CLI to: these tests hold it
// to the state directory's contract (live pid in qemu.pid, a QMP monitor on
// qmp.sock, nothing left behind after a stop).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/vm/qemu/qmp.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "core/vm/vm/host_probes.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "support/vm_fixture.hpp"
#include "test_support/test_paths.hpp"

namespace core::vm {
namespace {

using namespace test_support::vm_tests;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// The stand-in's run with the test's environment, both streams gathered.
Outcome run_cli(std::vector<std::string> args) {
  // The arguments are a parameter, which the coroutine frame owns, and not a capture, which would
  // live only in the closure object.
  return finish([](std::vector<std::string> a) -> rt::Task<Outcome> {
    auto child = rt::Child::spawn({.program = test_support::kFakeLunaric, .args = std::move(a)});
    rt::LineReader out(child.take_stdout());
    rt::LineReader err(child.take_stderr());
    // Each line gets its newline put back, so gathered text that is not empty ends in one even if
    // the child's last line had none; a silent stream gives "".
    Outcome o;
    while (auto line = co_await out.next_line()) o.out += *line + "\n";
    while (auto line = co_await err.next_line()) o.err += *line + "\n";
    // The exit code is awaited only after both streams have ended, so the output is complete once
    // the code is known.
    o.code = (co_await child.wait()).code_or_minus_one();
    co_return o;
  }(std::move(args)));
}

using FakeCliVm = test_support::VmTest;

TEST_F(FakeCliVm, StartRunsQemuThatAnswersQmpAndStopEndsIt) {
  auto started = run_cli({"vm", "start", "--vm-source", "/src/vm"});
  pid_files_.remember();
  ASSERT_EQ(started.code, 0) << started.out << started.err;

  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  EXPECT_FALSE(process_gone(*pid));
  // The optional separates two answers: false means that the monitor replied and the VM is not
  // paused, while an empty value, expected after the stop below, means that there was no reply.
  EXPECT_EQ(std::optional<bool>(false), finish(qemu::qmp_paused(paths_.qmp_socket())));
  EXPECT_EQ(TempDir::read(paths_.artifact_dir_file()), "/src/vm\n");
  std::optional<pid_t> agent;
  // The guest agent is checked only on machines that have it installed; elsewhere `agent` stays
  // empty and the check after the stop is skipped.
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
  EXPECT_TRUE(process_gone(*pid));
  if (agent) {
    EXPECT_TRUE(process_gone(*agent));
  }
  EXPECT_FALSE(fs::exists(paths_.pid_file()));
  EXPECT_FALSE(fs::exists(paths_.qmp_socket()));
  EXPECT_FALSE(fs::exists(paths_.qga_socket()));
  EXPECT_EQ(std::optional<bool>(), finish(qemu::qmp_paused(paths_.qmp_socket())));

  // Stopping when nothing runs counts as success: exit 0 with a notice on stdout.
  auto idle = run_cli({"vm", "stop"});
  EXPECT_EQ(idle.code, 0);
  EXPECT_NE(idle.out.find("VM is not running"), std::string::npos) << idle.out;
}

TEST_F(FakeCliVm, StartReportsAQemuThatCannotStart) {
  cli_.set("vm.qemu", "false").set("vm.no-qga");
  auto started = run_cli({"vm", "start"});
  pid_files_.remember();
  EXPECT_EQ(started.code, 1);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the
  // extracted line begins with "Error: ".
  EXPECT_EQ(extract_banner_line(started.out + started.err, started.code, "vm start").rfind("Error: ", 0), 0u)
      << started.out << started.err;
  EXPECT_FALSE(read_live_pid(paths_.pid_file()).has_value());
}

TEST_F(FakeCliVm, ScriptSectionAnswersBeforeTheBuiltInStart) {
  cli_.script("when vm start\nerr Error: scripted\nexit 7\n");
  auto started = run_cli({"vm", "start"});
  pid_files_.remember();
  EXPECT_EQ(started.code, 7);
  EXPECT_EQ(started.err, "Error: scripted\n");
  // No pid file shows that the script's section replaced the built-in start instead of running
  // ahead of it.
  EXPECT_FALSE(fs::exists(paths_.pid_file()));
}

TEST_F(FakeCliVm, StopCanLeaveQemuRunningWhileClearingItsFiles) {
  cli_.set("vm.no-qga");
  ASSERT_EQ(run_cli({"vm", "start"}).code, 0);
  pid_files_.remember();
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());

  // Set only after the start, so that just the stop sees it. That stop still exits with 0 and
  // removes the pid file, which leaves the pid read above as the only way to find the survivor.
  cli_.set("vm.stop.leave-qemu");
  EXPECT_EQ(run_cli({"vm", "stop"}).code, 0);
  EXPECT_FALSE(fs::exists(paths_.pid_file()));
  EXPECT_FALSE(process_gone(*pid)) << "the survivor is what the supervisor must notice";
}

// `vm reset --yes` replaces var.btrfs with a fresh sparse 8 GiB image, but
// only when asked with --yes, while no QEMU runs, and unless the scenario
// makes it fail; a refusal leaves the old image.
TEST_F(FakeCliVm, ResetReplacesTheVarImageOnlyWhenAllowed) {
  cli_.set("vm.no-qga");
  fs::create_directories(paths_.root());
  auto image = paths_.var_disk();
  // The image path is turned into one relative to the home directory, which is what this write is
  // given.
  home_.write(fs::relative(image, home_.path()).string(), "old data");

  auto unasked = run_cli({"vm", "reset"});
  EXPECT_EQ(unasked.code, 2);
  EXPECT_EQ(unasked.err, "refusing to reset without --yes\n");

  cli_.set("reset.exit", "3");
  auto failing = run_cli({"vm", "reset", "--yes"});
  EXPECT_EQ(failing.code, 3);
  EXPECT_EQ(failing.err, "Error: /var reset failed\n");
  // Without this the forced exit 3 would also apply to the resets below, which must reach the
  // running-VM refusal and then the real replacement.
  cli_.unset("reset.exit");

  ASSERT_EQ(run_cli({"vm", "start"}).code, 0);
  pid_files_.remember();
  auto pid = read_live_pid(paths_.pid_file());
  ASSERT_TRUE(pid.has_value());
  auto while_running = run_cli({"vm", "reset", "--yes"});
  EXPECT_EQ(while_running.code, 1);
  EXPECT_EQ(while_running.err.rfind("Error: ", 0), 0u) << while_running.err;
  EXPECT_FALSE(process_gone(*pid));
  EXPECT_EQ(TempDir::read(image), "old data") << "every refusal must leave the image alone";

  // The reset is refused while QEMU lives, so the VM has to be stopped before the successful case.
  ASSERT_EQ(run_cli({"vm", "stop"}).code, 0);
  auto reset = run_cli({"vm", "reset", "--yes"});
  ASSERT_EQ(reset.code, 0) << reset.out << reset.err;
  EXPECT_TRUE(reset.out.starts_with("[1/3] ")) << reset.out;
  EXPECT_EQ(fs::file_size(image), std::uintmax_t{8} << 30);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so the 8 GiB file may occupy fewer than 2048 of them,
  // less than 1 MiB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the fresh image is sparse";
  std::ifstream in(image, std::ios::binary);
  // Filled with 'x' so that a short read cannot pass for zeros; eight bytes cover the whole of
  // "old data".
  std::string head(8, 'x');
  in.read(head.data(), 8);
  EXPECT_EQ(head, std::string(8, '\0'));
  for (const auto& entry : fs::directory_iterator(paths_.root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("var.btrfs.")) << "left behind: " << entry.path();
}

// The scenario is read strictly: a line the stand-in does not know stops it
// before it does anything (not even the record its first line asks for),
// naming the file and the line.
TEST(FakeCliScenarioFile, BadLinesAreUsageErrorsNamingTheLine) {
  TempDir home;
  ScopedEnv env;
  use_test_home(env, home.path());
  auto record = home / "record.jsonl";
  auto head = "set record " + record.string() + "\n";
  struct Case {
    const char* name;
    std::string text;  // after the record line
    std::string error;
  } cases[] = {
      {"unknown setting", "set version 1.2.3\nset vm.nope 1\n", "3: unknown setting 'vm.nope'"},
      {"flag with a value", "set vm.no-qga 1\n", "2: 'vm.no-qga' takes no value"},
      {"number that is not one", "set vm.exit one\n", "2: vm.exit is not a non-negative number: 'one'"},
      {"setting given twice", "set version 1\n# again\n\nset version 2\n", "5: 'version' is set twice"},
      {"setting after a section", "when vm start\nexit 0\nset version 1\n", "4: settings go before the first 'when'"},
      {"unknown instruction", "when --version\nrecord " + record.string() + "\n", "3: unknown instruction 'record'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCliScenario cli(env, home / "fake-cli.scenario");
    cli.script(head + c.text);
    auto ran = run_cli({"--version"});
    EXPECT_EQ(ran.code, 99);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "fake lunaric: " + cli.file().string() + ":" + c.error + "\n");
    // The record line is valid and comes first, so a missing record shows that the whole file is
    // checked before any setting takes effect.
    EXPECT_FALSE(fs::exists(record));
  }

  // The same settings, well formed, are followed.
  FakeCliScenario(env, home / "fake-cli.scenario").set("record", record.string()).set("version", "1.2.3");
  auto ran = run_cli({"--version"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "lunaric 1.2.3\n");
  // Shows that the record setting does create this file, which gives the absence checks in the
  // loop their meaning.
  EXPECT_TRUE(fs::exists(record));
}

}  // namespace
}  // namespace core::vm
