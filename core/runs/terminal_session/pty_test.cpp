/*
 * Runs real bash children on pseudo-terminals and checks what a TerminalPty reports through its
 * output, its state and its return values. Most tests spawn a script, subscribe to the output,
 * which starts the reader, wait for a known text and only then act, so that the child is known to
 * be ready. Scripts choose distinct exit codes or printed markers to show which signal arrived and
 * how often. Long sleeps keep a child alive until the test closes it.
 */
#include "core/runs/terminal_session/pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::terminal_session {
namespace {

using namespace std::chrono_literals;
using fixtures::wait_closed;
using fixtures::wait_output;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

PtyCommand bash(std::string script) { return {.program = "bash", .args = {"--norc", "--noprofile", "-c", std::move(script)}}; }

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(TerminalPty, RunsAnInteractiveShellThatIsTypedToAndResized) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  auto pty = TerminalPty::spawn({.program = "bash", .args = {"--norc", "--noprofile", "-i"}, .env = {{"PS1", "$ "}}},
                                80, 24);
  // No race here: the reader has not started, so the state cannot have moved on to Connected.
  EXPECT_EQ(pty.state(), SessionState::connecting());
  auto out = pty.subscribe_output();

  // The terminal may echo the typed line, but that echo holds $((20+22)). Only a shell that ran
  // the command prints sum-42.
  ASSERT_TRUE(finish(pty.write("echo sum-$((20+22)) in \"$PWD\"\n")));
  const std::string expected = "sum-42 in " + home.path().string();
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, expected, wait_output(out, expected));
  EXPECT_EQ(pty.state(), SessionState::connected());

  ASSERT_TRUE(finish(pty.write("stty size\n")));
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "24 80", wait_output(out, "24 80"));
  // resize takes columns first, while stty prints rows first, so 132 x 43 reads back as "43 132".
  pty.resize(132, 43);
  ASSERT_TRUE(finish(pty.write("stty size; echo \"cols=$COLUMNS\"\n")));
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "43 132", wait_output(out, "43 132"));

  ASSERT_TRUE(finish(pty.write("exit 4\n")));
  EXPECT_EQ(wait_closed(pty.subscribe_state()), SessionState::closed(4));
  EXPECT_TRUE(pty.is_finished());
}

TEST(TerminalPty, PassesTheCommandsEnvironmentAndDirectory) {
  TempDir dir;
  ScopedEnv env;
  // Changes the environment of the test process itself, so it has to come before spawn. The first
  // variable should reach the child untouched, the second should lose to the command's own value.
  env.set("TERMINAL_TEST_INHERITED", "from-app").set("TERMINAL_TEST_REPLACED", "old");
  auto pty = TerminalPty::spawn(
      {.program = "bash",
       .args = {"--norc", "--noprofile", "-c", "echo \"[$TERMINAL_TEST_INHERITED|$TERMINAL_TEST_REPLACED|$PWD|$0]\""},
       .cwd = dir.path(),
       .env = {{"TERMINAL_TEST_REPLACED", "new"}}},
      80, 24);
  auto out = pty.subscribe_output();
  // The last field is $0, which shows that the child got the program name as given, not a resolved
  // path.
  const std::string expected = "[from-app|new|" + dir.path().string() + "|bash]";
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, expected, wait_output(out, expected));
  EXPECT_EQ(wait_closed(pty.subscribe_state()), SessionState::closed(0));
}

TEST(TerminalPty, StaysConnectingUntilTheFirstOutputSubscriber) {
  auto pty = TerminalPty::spawn(bash("printf early-output; sleep 30"), 80, 24);
  // The child has printed by now; nobody reads the PTY yet.
  std::this_thread::sleep_for(300ms);
  // Output waiting unread in the PTY does not change the state; only a read does.
  EXPECT_EQ(pty.state(), SessionState::connecting());
  auto out = pty.subscribe_output();
  // Text printed before anyone subscribed is not lost: the terminal holds it until the reader
  // starts.
  EXPECT_PRED_FORMAT2(::testing::IsSubstring, "early-output", wait_output(out, "early-output"));
  EXPECT_EQ(fixtures::wait_state(pty.subscribe_state(), [](const SessionState& s) { return !(s == SessionState::connecting()); }),
            SessionState::connected());
  EXPECT_TRUE(finish(pty.close_with(false)));
  EXPECT_TRUE(wait_closed(pty.subscribe_state()).is_closed());
}

// Each trap exits with its own code, so the exit code names the signal that arrived: 5 for SIGINT,
// 6 for SIGTERM.
TEST(TerminalPty, CloseSendsTheChosenSignalToTheGroup) {
  struct Case {
    const char* name;
    bool interrupt;
    int code;
  } cases[] = {
      {"interrupt: SIGINT", true, 5},
      {"terminate: SIGTERM", false, 6},
  };
  for (const auto& c : cases) {
    auto pty = TerminalPty::spawn(
        bash("trap 'exit 5' INT; trap 'exit 6' TERM; echo ready; while :; do sleep 0.1; done"), 80, 24);
    auto out = pty.subscribe_output();
    // The script prints "ready" after setting its traps. A signal sent sooner could end bash by
    // default action, and the code would then be 1 instead of 5 or 6.
    ASSERT_NE(wait_output(out, "ready").find("ready"), std::string::npos) << c.name;
    const auto start = Clock::now();
    EXPECT_TRUE(finish(pty.close_with(c.interrupt))) << c.name;
    EXPECT_EQ(wait_closed(pty.subscribe_state()), SessionState::closed(c.code)) << c.name;
    // Ended by the signal, well before the kill timer.
    EXPECT_LT(Clock::now() - start, 2500ms) << c.name;
  }
}

TEST(TerminalPty, AChildIgnoringSigtermIsKilledThreeSecondsLaterAfterOneSignal) {
  // Counts each SIGTERM it gets and goes on.
  auto pty = TerminalPty::spawn(
      bash("n=0; trap 'n=$((n+1)); echo term-$n' TERM; echo ready; while :; do sleep 0.05; done"), 80, 24);
  auto out = pty.subscribe_output();
  ASSERT_NE(wait_output(out, "ready").find("ready"), std::string::npos);
  const auto start = Clock::now();
  EXPECT_TRUE(finish(pty.close_with(false)));
  // Closing can be checked without a race because this child survives SIGTERM and stays alive
  // until the kill timer fires.
  EXPECT_EQ(pty.state(), SessionState::closing());
  // A second close (a reconnect losing a race, the exit path) sends nothing.
  EXPECT_FALSE(finish(pty.close_with(false)));
  // Asking for the other signal makes no difference: begin_closing refuses a second close before
  // any signal is chosen.
  EXPECT_FALSE(finish(pty.close_with(true)));
  const auto end = wait_closed(pty.subscribe_state());
  const auto took = Clock::now() - start;
  EXPECT_EQ(end, SessionState::closed(1));  // ended by a signal
  // The lower bound lies a little under the 3 s of kKillAfter, and the upper one leaves room for a
  // slow machine.
  EXPECT_GE(took, 2800ms);
  EXPECT_LT(took, 8s);
  // The script does not print this text, so the read does not stop early at a match and a late
  // second marker would still be seen.
  const auto seen = finish(fixtures::read_until(&out, "never printed", 2s));
  // The trap numbers its output, so one SIGTERM leaves only term-1; a second one would add term-2.
  EXPECT_EQ(count_of(seen, "term-1"), 1u) << seen;
  EXPECT_EQ(count_of(seen, "term-2"), 0u) << seen;
}

TEST(TerminalPty, AnEndedChildIsNeitherSignalledNorWrittenTo) {
  auto pty = TerminalPty::spawn(bash("exit 0"), 80, 24);
  EXPECT_EQ(wait_closed(pty.subscribe_state()), SessionState::closed(0));
  EXPECT_FALSE(finish(pty.close_with(true)));
  // The refused close must leave the final state and its exit code in place, not overwrite them
  // with Closing.
  EXPECT_EQ(pty.state(), SessionState::closed(0));
  // The writer is closed shortly after the end.
  const auto deadline = Clock::now() + 5s;
  bool written = true;
  while (written && Clock::now() < deadline) {
    written = finish(pty.write("x"));
    if (written) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(written);
  pty.resize(100, 30);  // ignored
}

TEST(TerminalPty, SpawnFailuresCarryTheCoresText) {
  TempDir dir;
  try {
    // A path inside a new, empty temporary directory cannot exist, so the spawn has to fail.
    TerminalPty::spawn({.program = (dir / "missing-program").string()}, 80, 24);
    ADD_FAILURE() << "spawned";
  } catch (const pty::PtyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "spawn: Unable to spawn " + (dir / "missing-program").string() + " because it does not exist");
  }
}

TEST(TerminalPty, CopiesShareOneChild) {
  auto a = TerminalPty::spawn(bash("sleep 30"), 80, 24);
  auto b = a;
  auto c = TerminalPty::spawn(bash("sleep 30"), 80, 24);
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(c));
  EXPECT_EQ(a.pid(), b.pid());
  EXPECT_TRUE(finish(b.close_with(false)));
  // The closing state belongs to the shared core, so closing through b makes a later close through
  // a return false, while c has a child of its own.
  EXPECT_FALSE(finish(a.close_with(false)));
  EXPECT_TRUE(finish(c.close_with(false)));
  EXPECT_TRUE(wait_closed(a.subscribe_state()).is_closed());
  EXPECT_TRUE(wait_closed(c.subscribe_state()).is_closed());
}

}  // namespace
}  // namespace core::terminal_session
