#include "core/services/cli/cli_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/foundation/rt/runtime.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"
#include "test_support/test_paths.hpp"

namespace core::cli {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// A runner over the stand-in CLI; each run follows a script written into a
// temporary directory.
class CliRunnerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so runs and settings do not carry over. Tests
  // that need small caps replace this runner before they start anything.
  std::shared_ptr<CliRunner> runner = CliRunner::create(test_support::kFakeLunaric);
  TempDir dir;
  // Numbers the script files. Some tests read it before calling start to get a tag that no earlier
  // run in the same test has used.
  int scripts = 0;

  // Each call writes a new file, so a run still reading its script is not disturbed by the next
  // one.
  EnvMap script(const std::string& body) {
    auto file = dir.write("script-" + std::to_string(scripts++), body);
    return {{"FAKE_LUNARIC_SCENARIO", file.string()}};
  }

  std::string start(const std::string& body, std::vector<std::string> args = {"run"}) {
    return runner->start(std::move(args), dir.path(), std::string("demo"), script(body));
  }

  // Waits for the run's end.
  RunSnapshot finish(const std::string& id) {
    // The limit turns a hung child into a test failure: when it passes, the snapshot that comes
    // back is still running, which the check below reports.
    auto snap = rt::block_on(runner->await_completion(id, 60s));
    EXPECT_TRUE(snap.has_value());
    EXPECT_FALSE(snap->status.is_running()) << "run did not end in time";
    return *snap;
  }

  void wait_for_file(const std::filesystem::path& p) {
    // Polls up to 2000 times with 5 ms between looks, so it gives up after about ten seconds.
    for (int i = 0; i < 2000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
  }

  // The conversion to JSON goes through to_json for Status, so comparing the result tests the
  // serialised form as well as the status.
  static nlohmann::json json_of(const Status& s) { return s; }
};

TEST_F(CliRunnerTest, DefaultCaps) {
  EXPECT_EQ(runner->max_runs(), 50u);
  EXPECT_EQ(runner->max_lines_per_run(), 5000u);
}

TEST_F(CliRunnerTest, EndOfTheChildDecidesTheStatus) {
  struct Case {
    std::string script;
    nlohmann::json expected;
  };
  // A normal exit keeps its code, and any signal death becomes -1: the child that raises KILL is
  // reported as "lunaric exited -1", with no signal number.
  std::vector<Case> cases = {
      {"exit 0", {{"exit_code", 0}, {"kind", "succeeded"}}},
      {"exit 2", {{"exit_code", 2}, {"kind", "failed"}, {"message", "lunaric exited 2"}}},
      {"raise KILL", {{"exit_code", -1}, {"kind", "failed"}, {"message", "lunaric exited -1"}}},
  };
  for (auto& c : cases) {
    auto snap = finish(start(c.script));
    EXPECT_EQ(json_of(snap.status), c.expected) << c.script;
    // Comparing the text as well pins the order of the keys: exit_code, kind, message.
    EXPECT_EQ(json_of(snap.status).dump(), c.expected.dump()) << "keys must come out sorted";
    EXPECT_TRUE(snap.finished_at.has_value());
    EXPECT_EQ(snap.project_name, "demo");
    EXPECT_EQ(snap.args, std::vector<std::string>{"run"});
  }
}

TEST_F(CliRunnerTest, SplitsLinesAndKeepsBothStreams) {
  // The doubled backslashes leave the escapes for the script to interpret. The child's stdout is
  // then a CR LF, b CR c LF, d: a CR before the LF belongs to the terminator, a lone CR stays in
  // the line, and the last line counts though nothing ends it.
  auto snap = finish(start("out-raw a\\r\\nb\\rc\\nd\nerr from stderr\n"));
  // The streams interleave in arrival order; compare stdout's lines apart.
  std::vector<std::string> out;
  for (auto& l : snap.output_lines)
    if (l != "from stderr") out.push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b\rc", "d"}));
  EXPECT_EQ(std::count(snap.output_lines.begin(), snap.output_lines.end(), "from stderr"), 1);
}

TEST_F(CliRunnerTest, InvalidUtf8IsReplacedAndReadingGoesOn) {
  // 200,000 lines after the bad one overflow any pipe buffer: a reader that
  // stopped at the bad line would leave the child blocked forever.
  auto snap = finish(start("err-bytes 6f 6b ff fe 21 0a\nerr-repeat 200000 20\nerr last\n"));
  // Success shows that the child could write everything and exit, which needs a reader that kept
  // emptying the pipe.
  ASSERT_TRUE(std::holds_alternative<Status::Succeeded>(snap.status.value));
  ASSERT_FALSE(snap.output_lines.empty());
  EXPECT_EQ(snap.output_lines.back(), "last");
  // One bad line, 200,000 repeated ones and "last" make 200,002. With 5000 kept, 195,002 have been
  // dropped, and the sum still accounts for all of them.
  EXPECT_EQ(snap.dropped_from_head + snap.output_lines.size(), 200002u);
  auto r = finish(start("bytes 61 ff 62 0a"));
  // The byte ff becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split because a hex
  // escape takes as many hex digits as follow, and would swallow the "b".
  EXPECT_EQ(r.output_lines, std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
}

TEST_F(CliRunnerTest, KeepsTheLastLinesOfALongRun) {
  auto snap = finish(start("repeat 5003 12"));
  EXPECT_EQ(snap.output_lines.size(), 5000u);
  EXPECT_EQ(snap.dropped_from_head, 3u);
  EXPECT_TRUE(snap.output_lines.front().starts_with("line 3 ")) << snap.output_lines.front();
}

TEST_F(CliRunnerTest, StartRefusesAMissingDirectoryOrBinary) {
  try {
    runner->start({"x"}, dir / "nope", std::nullopt, {});
    FAIL() << "expected an error";
  } catch (const CliError& e) {
    EXPECT_EQ(std::string(e.what()), "cwd '" + (dir / "nope").string() + "' does not exist or is not a directory");
  }
  // A path that exists is not enough: a plain file as the working directory is refused too.
  auto file = dir.write("plain-file", "");
  EXPECT_THROW(runner->start({"x"}, file, std::nullopt, {}), CliError);

  // A binary given with a directory part gets its own message when it does not exist, unlike the
  // bare name in the next test, whose failure is reported as a failed spawn.
  runner->set_binary(dir / "missing" / "lunaric");
  try {
    runner->start({"x"}, dir.path(), std::nullopt, {});
    FAIL() << "expected an error";
  } catch (const CliError& e) {
    EXPECT_EQ(std::string(e.what()), "lunaric binary '" + (dir / "missing" / "lunaric").string() + "' does not exist");
  }
  // None of the refused starts may leave an entry in the table.
  EXPECT_EQ(runner->run_count(), 0u);
}

TEST_F(CliRunnerTest, ABareNameNotOnPathFailsTheStartAndRegistersNothing) {
  runner->set_binary("lunaric");
  try {
    // The directory "empty" is never created, so the search along this PATH finds nothing and the
    // error is ENOENT, number 2.
    runner->start({"x"}, dir.path(), std::nullopt, {{"PATH", (dir / "empty").string()}});
    FAIL() << "expected an error";
  } catch (const CliError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to spawn lunaric: No such file or directory (os error 2)");
  }
  EXPECT_EQ(runner->run_count(), 0u);
}

TEST_F(CliRunnerTest, ABareNameIsFoundOnTheChildsPath) {
  runner->set_binary("lunaric");
  // PATH comes from the variables passed to start, so finding the binary shows that the lookup
  // uses the child's environment. The script's path is picked out of the map that script returns,
  // to sit beside PATH in one map.
  auto id = runner->start({"x"}, dir.path(), std::nullopt,
                          {{"PATH", test_support::kFakeBinDir}, {"FAKE_LUNARIC_SCENARIO", script("out found")["FAKE_LUNARIC_SCENARIO"]}});
  EXPECT_EQ(finish(id).output_lines, std::vector<std::string>{"found"});
}

TEST_F(CliRunnerTest, EnvironmentRules) {
  test_support::ScopedEnv env;
  // Sets up the cases of precedence: set by the application, set but empty, and unset with or
  // without a value from the caller.
  env.set("APP_HAS_IT", "from-app").set("APP_EMPTY", "").unset("ONLY_DEFAULT").unset("CALLER_WINS");
  auto record = dir / "record.jsonl";
  // All four names get the same default, so a "default" in the record shows exactly where the
  // default was used.
  runner->set_default_env({{"APP_HAS_IT", "default"},
                           {"APP_EMPTY", "default"},
                           {"ONLY_DEFAULT", "default"},
                           {"CALLER_WINS", "default"}});
  // The child writes its arguments, directory and the named variables to the record file, so the
  // checks see what really reached the process.
  auto id = runner->start({"x"}, dir.path(), std::nullopt,
                          {{"CALLER_WINS", "caller"},
                           {"FAKE_LUNARIC_SCENARIO", script("set record " + record.string() +
                                                            "\nset record.env APP_HAS_IT,APP_EMPTY,ONLY_DEFAULT,CALLER_WINS"
                                                            "\nexit 0")["FAKE_LUNARIC_SCENARIO"]}});
  finish(id);
  auto line = nlohmann::json::parse(TempDir::read(record));
  EXPECT_EQ(line["env"]["APP_HAS_IT"], "from-app");
  // Set but empty still counts as set: the default must not fill it in.
  EXPECT_EQ(line["env"]["APP_EMPTY"], "");
  EXPECT_EQ(line["env"]["ONLY_DEFAULT"], "default");
  EXPECT_EQ(line["env"]["CALLER_WINS"], "caller");
  EXPECT_EQ(line["cwd"], dir.path().string());
  EXPECT_EQ(line["args"], nlohmann::json::array({"x"}));

  // Setting the defaults replaces the whole map and does not merge, so an empty map clears them.
  runner->set_default_env({});
  EXPECT_TRUE(runner->default_env_snapshot().empty());
}

TEST_F(CliRunnerTest, EvictsTheEarliestFinishedRunWhenFull) {
  runner = CliRunner::with_caps(test_support::kFakeLunaric, 3, 100);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Waiting for each run before starting the next fixes the order in which they finish, so
    // ids[0] is known to be the earliest.
    ids.push_back(start("exit 0"));
    finish(ids.back());
  }
  // The table is full with three finished runs, so this start makes room by dropping one of them.
  auto fourth = start("exit 0");
  EXPECT_FALSE(runner->status(ids[0]));
  EXPECT_TRUE(runner->status(ids[1]));
  EXPECT_TRUE(runner->status(fourth));
  EXPECT_EQ(runner->run_count(), 3u);
  finish(fourth);
}

TEST_F(CliRunnerTest, RunningRunsAreNeverEvicted) {
  runner = CliRunner::with_caps(test_support::kFakeLunaric, 3, 100);
  auto gate = dir / "gate";
  std::vector<std::string> ids;
  // Two running runs and one that finished last.
  ids.push_back(start("wait-file " + gate.string()));
  ids.push_back(start("wait-file " + gate.string()));
  ids.push_back(start("exit 0"));
  finish(ids[2]);
  // The table holds three runs, and the one that has finished makes way for this one.
  auto fourth = start("wait-file " + gate.string());
  EXPECT_FALSE(runner->status(ids[2])) << "the only finished run goes, even though it finished last";
  EXPECT_EQ(runner->run_count(), 3u);
  // Now nothing has finished, so nothing can be evicted and the cap of 3 gives way: the table
  // holds 4.
  auto fifth = start("wait-file " + gate.string());
  EXPECT_EQ(runner->run_count(), 4u) << "with every run running the table grows";
  // One file releases all four waiting children.
  dir.write("gate", "");
  for (auto& id : {ids[0], ids[1], fourth, fifth}) finish(id);
}

TEST_F(CliRunnerTest, ASubscriberGetsOnlyLaterLines) {
  auto gate = dir / "gate";
  auto reached = dir / "reached";
  // The gate holds back the late lines until the subscription exists; without it they might be
  // printed first and be missed.
  auto id = start("out early\ntouch " + reached.string() + "\nwait-file " + gate.string() + "\nout late-1\nout late-2\n");
  wait_for_file(reached);
  // The child has printed "early"; wait until the reader has taken it too,
  // so the subscription really comes after it.
  for (int i = 0; i < 2000 && runner->status(id)->output_lines.empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(runner->status(id)->output_lines, std::vector<std::string>{"early"});
  auto rx = runner->subscribe(id);
  ASSERT_TRUE(rx);
  // An unknown run id gives an empty result, not an exception.
  EXPECT_FALSE(runner->subscribe("no-such-run"));
  dir.write("gate", "");
  // The lambda's captures live in a temporary that lasts until this statement ends. That is long
  // enough because block_on returns only with the coroutine's result.
  auto received = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> lines;
    while (lines.size() < 2) {
      auto r = co_await rx->recv();
      if (auto chunk = std::get_if<SharedChunk>(&r)) {
        auto& c = **chunk;
        EXPECT_EQ(c.stream, OutputStream::Stdout);
        lines.emplace_back(c.line);
      } else {
        // Anything but a line ends the loop, so a closed or lagged receiver shows up as a wrong
        // list and not as a hang.
        break;
      }
    }
    co_return lines;
  }());
  EXPECT_EQ(received, (std::vector<std::string>{"late-1", "late-2"}));
  EXPECT_EQ(finish(id).output_lines, (std::vector<std::string>{"early", "late-1", "late-2"}));
}

// Subscribers joining a flood, while another subscriber keeps the reader
// waiting now and then: each one's first line is the one after the last
// line the run had kept when it subscribed, never one it had kept already
// (received twice by whoever shows the kept lines and then the new ones)
// and never a later one (lost).
TEST_F(CliRunnerTest, ASubscriberJoiningAFloodGetsEachLineOnce) {
  constexpr int kLines = 400000;
  auto gate = dir / "gate";
  auto id = start("wait-file " + gate.string() + "\nrepeat " + std::to_string(kLines) + " 40\n");
  // Subscribes while the child still waits at the gate, so the flood has a slow subscriber from
  // its first line.
  auto keeping_up = runner->subscribe(id);
  ASSERT_TRUE(keeping_up);
  // Takes a little at a time, so that the reader often waits for it with
  // lines in hand.
  std::thread slow([rx = std::move(*keeping_up)]() mutable {
    // The coroutine borrows the receiver, which the thread's own closure holds for as long as
    // block_on runs.
    rt::block_on([](OutputReceiver& rx) -> rt::Task<void> {
      for (;;) {
        auto r = co_await rx.recv_many(64);
        // Closed is the one way out; a batch or a lag notice just leads to the next round.
        if (std::holds_alternative<rt::Closed>(r)) co_return;
        std::this_thread::sleep_for(100us);
      }
    }(rx));
  });
  dir.write("gate", "");
  // The number of the last line kept (-1: none yet).
  auto last_kept = [&] {
    auto lines = runner->status(id)->output_lines;
    return lines.empty() ? -1L : std::stol(lines.back().substr(5));
  };
  int joined = 0;
  std::vector<std::string> wrong;
  while (runner->status(id)->status.is_running() && joined < 400) {
    // Lines keep arriving around the subscribe call, so the last kept line at that moment is known
    // only to lie between this reading and the one after it.
    long before = last_kept();
    auto rx = runner->subscribe(id);
    if (!rx) break;  // the run ended since it was seen running
    long after = last_kept();
    auto first = rt::block_on(rx->recv());
    auto chunk = std::get_if<SharedChunk>(&first);
    if (!chunk) continue;  // lagged or closed: nothing to tell
    long got = std::stol(std::string((*chunk)->line.substr(5)));
    ++joined;
    // With before = 10 and after = 14, a first line from 11 to 15 is right. 10 had been kept
    // already, and 16 would mean that 15 was lost. Three examples are enough for the message.
    if ((got <= before || got > after + 1) && wrong.size() < 3)
      wrong.push_back(std::to_string(got) + " after " + std::to_string(before) + ".." + std::to_string(after));
  }
  // The run must be over before the join, as the slow thread leaves its loop when its receiver is
  // closed.
  finish(id);
  slow.join();
  // Guards against a pass in which no subscriber ever got a line to check.
  EXPECT_GT(joined, 0);
  // GoogleTest evaluates the message only on failure, so front is not called on an empty list.
  EXPECT_TRUE(wrong.empty()) << joined << " joined; first line, kept lines when joining: " << wrong.front();
}

// A run that prints and ends at once: a receiver from start_subscribed gets
// every line, however soon after the start the caller gets to it.
TEST_F(CliRunnerTest, StartSubscribedMissesNoLineOfAFastRun) {
  auto body = script("out first\nerr second\nout third\nexit 3\n");
  auto started = runner->start_subscribed({"run"}, dir.path(), std::string("demo"), body);
  finish(started.run_id);  // the run has ended before anything is received
  // The two streams are read apart: their lines keep their order per stream.
  auto received = rt::block_on([&]() -> rt::Task<std::pair<std::vector<std::string>, std::vector<std::string>>> {
    std::pair<std::vector<std::string>, std::vector<std::string>> lines;
    for (;;) {
      auto r = co_await started.output.recv();
      auto chunk = std::get_if<SharedChunk>(&r);
      // The receiver still hands out what it holds after the run has ended, and reports something
      // other than a line once that is used up.
      if (!chunk) break;
      auto& to = (*chunk)->stream == OutputStream::Stderr ? lines.second : lines.first;
      to.emplace_back((*chunk)->line);
    }
    co_return lines;
  }());
  EXPECT_EQ(received.first, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(received.second, (std::vector<std::string>{"second"}));
}

TEST_F(CliRunnerTest, KillRunOutcomes) {
  struct Case {
    std::string setup;
    nlohmann::json expected;
  };
  // A child that ends by the signal, or traps it and exits 130, is cancelled. One that traps it
  // and exits 0 has succeeded in spite of the kill.
  std::vector<Case> cases = {
      {"", {{"exit_code", -1}, {"kind", "cancelled"}}},
      {"sigint trap 130", {{"exit_code", 130}, {"kind", "cancelled"}}},
      {"sigint trap 0", {{"exit_code", 0}, {"kind", "succeeded"}}},
      {"sigint ignore", {{"exit_code", -1}, {"kind", "cancelled"}}},  // killed after the grace period
  };
  for (auto& c : cases) {
    // Read before start, the counter gives each case its own file; a file left by the case before
    // would end the wait too early.
    auto reached = dir / ("reached-" + std::to_string(scripts));
    // The touch comes after the setup, so the interrupt cannot arrive before the child's handling
    // of SIGINT is in place.
    auto id = start(c.setup + "\ntouch " + reached.string() + "\nsleep 60000\n");
    wait_for_file(reached);
    EXPECT_TRUE(runner->kill_run(id, 300ms)) << c.setup;
    EXPECT_EQ(json_of(finish(id).status), c.expected) << c.setup;
    EXPECT_FALSE(runner->kill_run(id, 300ms)) << "a finished run has nothing to signal";
  }
  EXPECT_FALSE(runner->kill_run("no-such-run", 1s));
}

TEST_F(CliRunnerTest, KillRunReachesTheWholeProcessGroup) {
  auto reached = dir / "reached";
  auto grandchild = dir / "grandchild.pid";
  // The CLI ignores SIGINT, so the run lasts until the grace period is over and the group gets
  // SIGKILL.
  auto id = start("sigint ignore\nspawn-child " + grandchild.string() + "\ntouch " + reached.string() + "\nsleep 60000\n");
  wait_for_file(reached);
  wait_for_file(grandchild);
  pid_t pid = std::stoi(TempDir::read(grandchild));
  ASSERT_TRUE(runner->kill_run(id, 200ms));
  finish(id);
  // The grandchild was in the group that got SIGKILL; give the kernel a
  // moment to finish it off (it is reparented and reaped by init).
  for (int i = 0; i < 400 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(5ms);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still does, hence the
  // wait above.
  EXPECT_NE(::kill(pid, 0), 0);
}

// Whether `pid` is a live process; a zombie counts as ended.
bool running(pid_t pid) {
  // No state means that there is no such process, which counts as ended too.
  const auto state = test_support::process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

// The interrupt goes to every process of the run's group, not only to the
// CLI itself: a grandchild that keeps the default action for SIGINT ends at
// once, long before the grace period would bring SIGKILL, whether the CLI
// ignores the interrupt or dies of it.
TEST_F(CliRunnerTest, KillRunInterruptsEveryProcessOfTheGroup) {
  // Long enough that a grandchild gone within half of it, 10 s, cannot have been ended by the
  // SIGKILL that follows the grace period.
  constexpr auto kGrace = 20s;
  struct Case {
    const char* what;
    const char* setup;
    bool cli_survives;
  };
  const Case cases[] = {
      {"the CLI ignores SIGINT", "sigint ignore", true},
      {"the CLI dies of SIGINT", "sigint default", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tag = std::to_string(scripts);
    auto cli = dir / ("cli-" + tag), grandchild = dir / ("child-" + tag), reached = dir / ("reached-" + tag);
    auto id = start(std::string(c.setup) + "\npid " + cli.string() + "\nspawn-child " + grandchild.string() +
                    "\ntouch " + reached.string() + "\nsleep 60000\n");
    wait_for_file(reached);
    pid_t cli_pid = std::stoi(TempDir::read(cli)), child_pid = std::stoi(TempDir::read(grandchild));
    ASSERT_TRUE(running(child_pid));

    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(runner->kill_run(id, kGrace));
    while (running(child_pid) && std::chrono::steady_clock::now() - began < kGrace / 2) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(running(child_pid)) << "the grandchild outlived half the grace period";
    // Leaves no stray process behind when the check above has failed.
    if (running(child_pid)) ::kill(child_pid, SIGKILL);
    if (c.cli_survives) {
      // Also shows that kill_run returned without waiting out the grace period.
      EXPECT_TRUE(runner->status(id)->status.is_running()) << "the CLI ignores the interrupt";
      ::kill(cli_pid, SIGKILL);  // rather than wait for the grace period
    }
    // Both cases end by a signal, hence -1. The test's own SIGKILL still counts as cancelled,
    // because kill_run had been called before it.
    EXPECT_EQ(json_of(finish(id).status), (nlohmann::json{{"exit_code", -1}, {"kind", "cancelled"}}));
  }
}

// Whoever waits for the end sees every line the process wrote before it
// exited; a descendant that keeps the pipes open delays the end only briefly.
TEST_F(CliRunnerTest, TheEndIsRecordedWithTheLastLines) {
  // Repeated because the child's exit races with the reading of its last lines, and a single round
  // could pass by luck.
  for (int round = 0; round < 20; ++round) {
    auto snap = finish(start("repeat 3000 40\nout Error: the last word\nexit 1\n"));
    ASSERT_FALSE(snap.output_lines.empty());
    // 3000 repeated lines and the final one, kept within the cap of 5000.
    EXPECT_EQ(snap.dropped_from_head + snap.output_lines.size(), 3001u) << "round " << round;
    EXPECT_EQ(snap.output_lines.back(), "Error: the last word") << "round " << round;
  }

  auto grandchild = dir / "holder.pid";
  auto began = std::chrono::steady_clock::now();
  // The grandchild inherits the pipes and lives on after the CLI exits, so end of file on them
  // does not come with the exit.
  auto snap = finish(start("out before\nspawn-child " + grandchild.string() + "\nexit 0\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the end waited for the pipe holder";
  EXPECT_EQ(snap.output_lines, std::vector<std::string>{"before"});
  // The pid is needed to end the grandchild, which would otherwise outlive the test.
  wait_for_file(grandchild);
  ::kill(std::stoi(TempDir::read(grandchild)), SIGKILL);
}

TEST_F(CliRunnerTest, AwaitCompletion) {
  EXPECT_FALSE(rt::block_on(runner->await_completion("no-such-run", 10s)));

  auto done = start("exit 0");
  finish(done);
  // A limit of zero is enough for a finished run: its end is already recorded.
  EXPECT_FALSE(rt::block_on(runner->await_completion(done, 0s))->status.is_running());

  auto gate = dir / "gate";
  auto slow = start("wait-file " + gate.string());
  // When the limit passes first, the caller gets a snapshot of the run as it stands, not an empty
  // result.
  auto early = rt::block_on(runner->await_completion(slow, 100ms));
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->status.is_running()) << "the limit passes while the run goes on";
  dir.write("gate", "");
  EXPECT_FALSE(rt::block_on(runner->await_completion(slow, rt::kNoLimit))->status.is_running());
}

TEST_F(CliRunnerTest, ManyWaitersWakeWhenARunEnds) {
  auto gate = dir / "gate";
  auto id = start("wait-file " + gate.string());
  std::vector<std::future<std::optional<RunSnapshot>>> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.push_back(boost::asio::co_spawn(rt::executor(), runner->await_completion(id, 60s), boost::asio::use_future));
  // Some waiters may not have begun to wait when the gate opens; they must get the finished run
  // all the same.
  dir.write("gate", "");
  for (auto& w : waiters) EXPECT_FALSE(w.get()->status.is_running());
}

TEST_F(CliRunnerTest, SetBinaryAffectsOnlyLaterRuns) {
  auto gate = dir / "gate";
  auto id = start("wait-file " + gate.string() + "\nout still-the-old-binary");
  // The path does not exist, yet setting it is accepted; the error comes with the next start.
  runner->set_binary(dir / "gone");
  EXPECT_EQ(runner->binary(), dir / "gone");
  dir.write("gate", "");
  EXPECT_EQ(finish(id).output_lines, std::vector<std::string>{"still-the-old-binary"});
  EXPECT_THROW(start("exit 0"), CliError);
}

// A run printing far more lines than the channel holds, as fast as it can:
// a subscriber draining with recv_many keeps up, so it is never passed over.
TEST_F(CliRunnerTest, ASubscriberThatKeepsUpGetsEveryLineOfAFlood) {
  constexpr int kLines = 200000;
  auto gate = dir / "gate";
  auto id = start("wait-file " + gate.string() + "\nrepeat " + std::to_string(kLines) + " 99\n");
  auto rx = runner->subscribe(id);
  ASSERT_TRUE(rx);
  dir.write("gate", "");
  struct Seen {
    std::vector<std::string> wrong;  // the first lines out of place
    int lines = 0;
    std::uint64_t lagged = 0;
  };
  // The receiver is passed by value, so the coroutine owns it. The lambda needs no capture, since
  // kLines is a constant.
  auto seen = rt::block_on([](OutputReceiver rx) -> rt::Task<Seen> {
    Seen s;
    while (s.lines < kLines) {
      auto r = co_await rx.recv_many(1024);
      if (auto batch = std::get_if<std::vector<SharedChunk>>(&r)) {
        for (auto& c : *batch) {
          // The running count is also the number expected in the line, so one lost or repeated
          // line puts the following ones out of place.
          std::string head = "line " + std::to_string(s.lines++) + " ";
          if ((!c->line.starts_with(head) || c->line.size() != 99) && s.wrong.size() < 3) s.wrong.emplace_back(c->line);
        }
      } else if (auto l = std::get_if<rt::Lagged>(&r)) {
        s.lagged += l->missed;
        // Counts the missed lines as passed, so that the numbers stay in step and the loop can
        // still reach kLines.
        s.lines += static_cast<int>(l->missed);
      } else {
        break;
      }
    }
    co_return s;
  }(std::move(*rx)));
  EXPECT_EQ(seen.lagged, 0u) << "the subscriber kept up but was passed over";
  EXPECT_EQ(seen.lines, kLines);
  EXPECT_TRUE(seen.wrong.empty()) << seen.wrong.front();
  auto snap = finish(id);
  EXPECT_EQ(snap.dropped_from_head + snap.output_lines.size(), std::size_t(kLines));
}

TEST_F(CliRunnerTest, TerminateLiveRunsEndsEveryProcessOfEveryLiveRun) {
  constexpr auto kGrace = 2s;
  struct Case {
    const char* what;
    std::string setup;
    bool needs_kill;  // something outlives SIGTERM
  };
  const Case cases[] = {
      {"everything ends at SIGTERM", "", false},
      {"the CLI ignores SIGTERM", "sigterm ignore", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A run that has already ended, kept to check that the call leaves its recorded status alone.
    auto done = finish(start("exit 3"));
    std::vector<std::string> ids;
    std::vector<pid_t> pids;  // each run's CLI and the child it started
    for (int i = 0; i < 2; ++i) {
      auto tag = std::to_string(scripts);
      auto pid = dir / ("cli-" + tag), grandchild = dir / ("child-" + tag), reached = dir / ("reached-" + tag);
      ids.push_back(start(c.setup + "\npid " + pid.string() + "\nspawn-child " + grandchild.string() + "\ntouch " +
                          reached.string() + "\nsleep 60000\n"));
      wait_for_file(reached);
      // Four pids in all: the CLI and the child it started, for each of two runs.
      for (auto& f : {pid, grandchild}) pids.push_back(std::stoi(TempDir::read(f)));
    }
    for (pid_t p : pids) ASSERT_TRUE(running(p)) << p;

    auto began = std::chrono::steady_clock::now();
    runner->terminate_live_runs(kGrace);
    auto took = std::chrono::steady_clock::now() - began;

    // Looks once, without polling, because the processes must be gone by the time the call
    // returns.
    for (pid_t p : pids) EXPECT_FALSE(running(p)) << "process " << p << " outlived the call";
    // With SIGTERM ignored, the call must take at least the 2 s of grace, and less than that plus
    // kTerminateBound. Otherwise it must return before the grace is up.
    if (c.needs_kill) {
      EXPECT_GE(took, kGrace) << "SIGKILL came before the grace passed";
      EXPECT_LT(took, kGrace + CliRunner::kTerminateBound) << "the call outlasted the grace and the bound";
    } else {
      EXPECT_LT(took, kGrace) << "the call waited on after everything had ended";
    }
    // SIGTERM and SIGKILL are both signal deaths, so the two cases record the same status.
    for (auto& id : ids) EXPECT_EQ(json_of(finish(id).status), (nlohmann::json{{"exit_code", -1}, {"kind", "cancelled"}}));
    EXPECT_EQ(json_of(runner->status(done.run_id)->status), json_of(done.status)) << "a finished run was touched";
  }
  // The runs of the loop are still in the table but finished, so this call has none to end.
  auto began = std::chrono::steady_clock::now();
  runner->terminate_live_runs(kGrace);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kGrace) << "with no live run there is nothing to wait for";
}

}  // namespace
}  // namespace core::cli
