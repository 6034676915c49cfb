#include "core/services/cli/captured_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/foundation/base/text.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"
#include "test_support/test_paths.hpp"

namespace core::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::process_gone;
using test_support::ScopedEnv;
using test_support::TempDir;

bool gone_soon(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

// What a run gave: its streams and status, or its failure.
struct Outcome {
  std::optional<CapturedRun> run;
  std::optional<CapturedRunError> error;
  std::chrono::steady_clock::duration took{};
};

// The stand-in CLI running the default section of the test's scenario.
class CapturedRunTest : public ::testing::Test {
 protected:
  CapturedRunTest() { env.set("HOME", tmp.path().string()); }

  Outcome run(rt::Duration limit, std::size_t max_bytes = kCapturedStreamMax,
              rt::ChildSpec command = {.program = test_support::kFakeLunaric}) {
    Outcome o;
    const auto started = std::chrono::steady_clock::now();
    try {
      o.run = finish(run_captured(std::move(command), limit, max_bytes));
    } catch (const CapturedRunError& e) {
      o.error = e;
    }
    o.took = std::chrono::steady_clock::now() - started;
    return o;
  }

  pid_t pid_in(const char* name) const { return std::stoi(TempDir::read(tmp / name)); }
  // Script lines that note the CLI's pid and start a grandchild in its
  // group that holds both streams open.
  std::string family() const {
    return "pid " + (tmp / "child.pid").string() + "\nspawn-child " + (tmp / "grandchild.pid").string() + "\n";
  }

  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario cli{env, tmp / "scenario"};
};

TEST_F(CapturedRunTest, KeepsEachStreamAsWrittenAndTheExitStatus) {
  struct Case {
    const char* what;
    std::string script;
    std::string out;
    std::string err;
    std::optional<int> code;
    int signal;
  } cases[] = {
      {"nothing written", "exit 0\n", "", "", 0, 0},
      {"bytes that are not text, kept apart by stream",
       "out-raw a\\0b\nerr-raw warn\\r\\n\nbytes ff fe 0a\nerr-bytes c3\nexit 3\n", "a\0b\xff\xfe\n"s, "warn\r\n\xc3",
       3, 0},
      {"a last line without a line feed", "out first\nout-raw last\n", "first\nlast", "", 0, 0},
      {"a signal", "out before\nraise KILL\n", "before\n", "", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    cli.script(c.script);
    // Output that the command would let through is captured all the same.
    auto o = run(30s, kCapturedStreamMax, {.program = test_support::kFakeLunaric, .out = rt::Stdio::Inherit});
    ASSERT_TRUE(o.run) << c.what << ": " << o.error->what();
    EXPECT_EQ(o.run->out, c.out) << c.what;
    EXPECT_EQ(o.run->err, c.err) << c.what;
    EXPECT_EQ(o.run->status.code, c.code) << c.what;
    EXPECT_EQ(o.run->status.signal, c.signal) << c.what;
  }
}

TEST_F(CapturedRunTest, ReportsAProgramThatCannotStart) {
  struct Case {
    const char* what;
    rt::ChildSpec command;
  } cases[] = {
      {"no such program", {.program = tmp / "missing"}},
      {"no such working directory", {.program = test_support::kFakeLunaric, .cwd = tmp / "gone"}},
  };
  for (auto& c : cases) {
    auto o = run(30s, kCapturedStreamMax, c.command);
    ASSERT_TRUE(o.error) << c.what;
    EXPECT_EQ(o.error->kind(), CapturedRunError::Kind::SpawnFailed) << c.what;
    EXPECT_EQ(o.error->os_error(), ENOENT) << c.what;
    EXPECT_STREQ(o.error->what(), "spawn: No such file or directory (os error 2)") << c.what;
  }
}

TEST_F(CapturedRunTest, EndsTheWholeProcessGroupAtTheTimeLimit) {
  cli.script(family() + "sleep 60000\nout late\n");
  auto o = run(300ms);
  ASSERT_TRUE(o.error) << "finished: " << o.run->out;
  EXPECT_EQ(o.error->kind(), CapturedRunError::Kind::TimedOut);
  EXPECT_STREQ(o.error->what(), "timed out after 0.3 s");
  EXPECT_GE(o.took, 300ms);
  EXPECT_LT(o.took, 10s);
  // The CLI is reaped before the call returns; its grandchild is ended.
  EXPECT_TRUE(process_gone(pid_in("child.pid")));
  EXPECT_TRUE(gone_soon(pid_in("grandchild.pid")));
}

TEST_F(CapturedRunTest, CapsEachStreamOnItsOwn) {
  constexpr std::size_t kCap = 10'000;
  // 9,090 bytes on each stream (90 lines of 100 bytes and a line feed):
  // together over the cap, each under it.
  cli.script("repeat 90 100\nerr-repeat 90 100\n");
  auto o = run(20s, kCap);
  ASSERT_TRUE(o.run) << o.error->what();
  EXPECT_EQ(o.run->out.size(), 9'090u);
  EXPECT_EQ(o.run->err.size(), 9'090u);
  EXPECT_TRUE(o.run->out.starts_with("line 0 ")) << o.run->out.substr(0, 20);

  struct Case {
    const char* stream;
    const char* instruction;
  } cases[] = {{"standard output", "repeat"}, {"standard error", "err-repeat"}};
  for (const auto& c : cases) {
    // One line of 10,000 bytes and a line feed, one byte over the cap, then a wait that only a kill of the group ends.
    cli.script(family() + c.instruction + " 1 10000\nsleep 60000\n");
    o = run(20s, kCap);
    ASSERT_TRUE(o.error) << c.stream;
    EXPECT_EQ(o.error->kind(), CapturedRunError::Kind::OutputTooLong) << c.stream;
    EXPECT_EQ(o.error->stream(), c.stream);
    EXPECT_EQ(o.error->what(), std::string(c.stream) + " longer than 10000 bytes");
    EXPECT_LT(o.took, 10s) << c.stream;
    EXPECT_TRUE(process_gone(pid_in("child.pid"))) << c.stream;
    EXPECT_TRUE(gone_soon(pid_in("grandchild.pid"))) << c.stream;
  }
}

TEST_F(CapturedRunTest, ReadsARunWhoseStreamsOutliveItsExit) {
  // The CLI exits at once, leaving a process that holds both streams open
  // for minutes: the run is read shortly after the exit.
  cli.script("out reply\n" + family() + "exit 4\n");
  auto o = run(20s);
  ::kill(pid_in("grandchild.pid"), SIGKILL);
  ASSERT_TRUE(o.run) << o.error->what();
  EXPECT_EQ(o.run->out, "reply\n");
  EXPECT_EQ(o.run->status.code, 4);
  EXPECT_LT(o.took, 10s);
}

TEST_F(CapturedRunTest, GivesTheChildItsInputAndToleratesOneThatLeavesItUnread) {
  // More than a pipe holds, so a child that stops reading leaves the writer
  // waiting on a full pipe until the child's end closes it.
  const std::string input = std::string(1 << 20, 'x') + "\nend\n";
  struct Case {
    const char* what;
    const char* script;
    std::string out;
    int code;
  } cases[] = {
      {"read whole", "wc -c; exit 0", std::to_string(input.size()) + "\n", 0},
      {"never read", "exit 3", "", 3},
      {"read in part, then closed", "head -c 5; exec 0<&-; sleep 0.2; exit 5", "xxxxx", 5},
  };
  for (const auto& c : cases) {
    std::optional<CapturedRun> run;
    try {
      run = finish(run_captured({.program = "/bin/sh", .args = {"-c", c.script}}, 20s, CaptureCaps{}, input));
    } catch (const CapturedRunError& e) {
      FAIL() << c.what << ": " << e.what();
    }
    EXPECT_EQ(core::text::trim_white_space(run->out), core::text::trim_white_space(c.out)) << c.what;
    EXPECT_EQ(run->status.code, c.code) << c.what;
  }
  // A child that neither reads nor ends is ended at the limit.
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(finish(run_captured({.program = "/bin/sh", .args = {"-c", "sleep 60"}}, 300ms, CaptureCaps{}, input)),
               CapturedRunError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(CapturedRunTest, KeepsTheTailOfAStreamThatMayRunOn) {
  // 90 lines of 100 bytes and a line feed on each stream, capped at 1,000
  // bytes with tails kept: the run ends normally with the last bytes.
  cli.script("repeat 90 100\nerr-repeat 90 100\nexit 2\n");
  auto run = finish(run_captured({.program = test_support::kFakeLunaric}, 20s,
                                 CaptureCaps{.out_max = 1000, .err_max = 1000, .err_keeps_tail = true,
                                             .out_keeps_tail = true}));
  EXPECT_EQ(run.status.code, 2);
  for (const auto* stream : {&run.out, &run.err}) {
    EXPECT_EQ(stream->size(), 1000u);
    EXPECT_TRUE(stream->ends_with("\n"));
    EXPECT_NE(stream->find("line 89 "), std::string::npos) << stream->substr(0, 40);
  }
  EXPECT_TRUE(run.out_cut);
  EXPECT_TRUE(run.err_cut);
}

}  // namespace
}  // namespace core::cli
