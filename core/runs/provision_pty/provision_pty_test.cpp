/*
 * Tests provisioning runs against real child processes: small shell scripts play the CLI and the
 * container engines inside a temporary directory. The scripts leave files behind that record their
 * arguments, environment and calls, and the tests compare those with what was expected. Because
 * output and exits arrive from other threads and processes, the tests poll with a limit or wait on
 * the state instead of assuming an order. PATH and TERM are changed before a run starts, since the
 * child and the engine search both depend on them. The status mapping and the ring buffer are
 * tested alone, without a process.
 */
#include "core/runs/provision_pty/provision_pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::provision_pty {
namespace {

using namespace std::chrono_literals;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;
namespace fs = std::filesystem;

// Needs the execute permission set afterwards, because the script is started as a program through
// its #! line.
fs::path write_script(const TempDir& dir, const std::string& rel, const std::string& body) {
  auto p = dir.write(rel, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A file that does not exist reads as "", so a log can be polled before its first line is written,
// and "no calls" compares equal to an empty list.
std::string read_or_empty(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds without any sleep, and it may run many times, which matters for conditions that consume
// input.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

rt::Task<ProvisionState> until_exited(rt::Watch<ProvisionState>::Receiver rx) {
  // Looks at the current value before waiting for a change; a child that ended before the
  // subscription would otherwise leave the loop waiting for a change that never comes.
  auto s = rx.borrow_and_update();
  while (s.is_running()) {
    auto next = co_await rx.changed();
    // No further change can come, so the last state seen is returned, even if it is still Running.
    // Callers compare it with the end they expect.
    if (!next) break;
    s = *next;
  }
  co_return s;
}

ProvisionState wait_exited(ProvisionPty& run) { return finish(until_exited(run.subscribe_state()), 20s); }

ProvisionPty start_in(const TempDir& dir, const fs::path& cli) {
  return ProvisionPty::start(cli, dir.path().string(), "qemux86-64", std::nullopt, std::nullopt, {}, 120, 32);
}

// A stand-in container engine: logs each call as NAME|arg|arg..., answers
// `ps` with the bytes of `listing` and `ps_exit`, and everything else with 0.
void write_engine(const TempDir& dir, const std::string& name, const std::string& listing, int ps_exit = 0) {
  // The listing goes through a file instead of the script text, so bytes such as carriage returns
  // or invalid UTF-8 reach the reader without shell quoting.
  auto out = dir.write("bin/" + name + ".out", listing);
  const std::string log = (dir / "engines.log").string();
  // Looks for `ps` among all arguments because "-H" and the socket may precede it. The script
  // calls /bin/cat by its full path since a test may set a PATH that holds nothing but these
  // engines.
  write_script(dir, "bin/" + name,
               "{ printf '" + name + "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; printf '\\n'; } >> '" + log +
                   "'\n"
                   "for a in \"$@\"; do if [ \"$a\" = ps ]; then /bin/cat '" +
                   out.string() + "'; exit " + std::to_string(ps_exit) + "; fi; done\nexit 0\n");
}

// Covers each kind of end with and without a cancel. The flag changes the result only for a
// nonzero code: 2 alone is "failed", 1 after a cancel is "cancelled".
TEST(ProvisionStatus, MapsTheStateAndTheCancel) {
  struct Case {
    const char* name;
    ProvisionState state;
    bool cancelled;
    ProvisionStatus status;
  } cases[] = {
      {"running", ProvisionState::running(), false, {"running", std::nullopt}},
      {"running, cancel sent", ProvisionState::running(), true, {"running", std::nullopt}},
      {"exit 0", ProvisionState::exited(0), false, {"succeeded", 0}},
      {"exit 0 after a cancel", ProvisionState::exited(0), true, {"succeeded", 0}},
      {"exit 2", ProvisionState::exited(2), false, {"failed", 2}},
      {"exit 1 after a cancel", ProvisionState::exited(1), true, {"cancelled", 1}},
      {"no code", ProvisionState::exited(std::nullopt), false, {"cancelled", std::nullopt}},
      {"no code after a cancel", ProvisionState::exited(std::nullopt), true, {"cancelled", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(provision_status(c.state, c.cancelled), c.status) << c.name;
}

TEST(CaptureRing, KeepsTheLastBytesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::optional<std::size_t> tail;
    std::string expected;
  } cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"under the capacity", {"abc", "de"}, std::nullopt, "abcde"},
      {"exactly full", {"abcd", "efgh"}, std::nullopt, "abcdefgh"},
      {"wrapped", {"abcdef", "ghij"}, std::nullopt, "cdefghij"},
      {"wrapped twice", {"abcdef", "ghijkl", "mnopq"}, std::nullopt, "jklmnopq"},
      {"one chunk beyond the capacity", {"ab", "0123456789"}, std::nullopt, "23456789"},
      {"tail across the wrap", {"abcdef", "ghij"}, 5, "fghij"},
      {"tail of 0", {"abcdef", "ghij"}, 0, ""},
      {"tail beyond the size", {"abc"}, 1000000, "abc"},
  };
  for (const auto& c : cases) {
    // A capacity of 8 makes the wraps easy to follow. In "wrapped twice", "ghijkl" leaves
    // "ijklefgh" with the oldest byte at 4; "mnopq" then writes four bytes to the end and "q" at
    // 0, giving "qjklmnop", which reads "jklmnopq" from index 1.
    CaptureRing ring(8);
    for (const auto& a : c.appends) ring.append(a);
    EXPECT_EQ(ring.snapshot(c.tail), c.expected) << c.name;
  }
}

// Compares the ring with a plain string cut to its last 64 bytes after each append. The fixed seed
// makes a failing step repeatable.
TEST(CaptureRing, AgreesWithAPlainBufferOverManyChunkSizes) {
  CaptureRing ring(64);
  std::string model;
  unsigned seed = 7;
  for (int step = 0; step < 2000; ++step) {
    seed = seed * 1103515245 + 12345;
    // Sizes run from 0 to 89, so empty chunks, partial ones and chunks larger than the ring all
    // occur.
    std::string chunk((seed >> 16) % 90, '\0');
    // The letter depends on both the step and the position, so bytes stored in the wrong place
    // show up as a mismatch.
    for (auto& ch : chunk) ch = static_cast<char>('a' + (step + (&ch - chunk.data())) % 26);
    ring.append(chunk);
    model += chunk;
    if (model.size() > 64) model.erase(0, model.size() - 64);
    ASSERT_EQ(ring.snapshot(std::nullopt), model) << "step " << step;
    // Tails run from 0 to 69 and so also ask for more than the 64 bytes the ring can hold.
    const std::size_t tail = (seed >> 8) % 70;
    ASSERT_EQ(ring.snapshot(tail), model.substr(model.size() - std::min(tail, model.size()))) << "step " << step;
  }
}

TEST(ProvisionPty, RunsTheCliWithExactlyTheGivenArguments) {
  TempDir dir;
  ScopedEnv env;
  // Gives the parent another TERM, so the value seen by the script proves that start() overrides
  // the inherited one.
  env.set("TERM", "dumb");
  // Writes one argument per line next to the script itself. An empty argument becomes an empty
  // line, which is how the empty target is told apart from a missing one; an empty runtime or
  // profile must leave no trace.
  auto cli = write_script(dir, "cli",
                          "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                          "printf 'cwd=%s\\nterm=%s\\n' \"$(pwd)\" \"$TERM\" > \"$0.env\"\n");
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> runtime, profile;
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
  } cases[] = {
      {"target only", "qemux86-64", std::nullopt, "", {}, {"provision", "--target", "qemux86-64"}},
      {"empty target and runtime", "", "", std::nullopt, {}, {"provision", "--target", ""}},
      {"everything",
       "rpi4",
       "docker",
       "dev",
       {{"A", "1"}, {"B", "x=y z"}},
       {"provision", "--target", "rpi4", "--runtime", "docker", "--profile", "dev", "--env", "A=1", "--env",
        "B=x=y z"}},
  };
  for (const auto& c : cases) {
    auto run = ProvisionPty::start(cli, dir.path().string(), c.target, c.runtime, c.profile, c.values, 120, 32);
    EXPECT_EQ(run.directory(), dir.path().string());
    EXPECT_EQ(wait_exited(run), ProvisionState::exited(0)) << c.name;
    EXPECT_EQ(run.status(), (ProvisionStatus{"succeeded", 0})) << c.name;
    EXPECT_EQ(lines_of(read_or_empty(dir / "cli.args")), c.args) << c.name;
    EXPECT_EQ(read_or_empty(dir / "cli.env"), "cwd=" + dir.path().string() + "\nterm=xterm-256color\n") << c.name;
  }
}

TEST(ProvisionPty, CaptureKeepsTheLast256KiB) {
  TempDir dir;
  // Larger than the capture by 37,856 bytes, so the beginning must be lost. The data holds only
  // letters, because a terminal would turn a line feed into two bytes and the comparison would no
  // longer match.
  std::string data(300000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  dir.write("cli.data", data);
  auto cli = write_script(dir, "cli", "exec /bin/cat \"$0.data\"\n");
  auto run = start_in(dir, cli);
  const std::string last = data.substr(data.size() - 262144);
  // The reader works at its own pace, so the test waits until the capture equals the expected end
  // and only then asks for shorter and longer tails.
  ASSERT_TRUE(eventually([&] { return run.capture_snapshot(std::nullopt) == last; }))
      << "captured " << run.capture_snapshot(std::nullopt).size() << " bytes";
  EXPECT_EQ(run.capture_snapshot(100), data.substr(data.size() - 100));
  EXPECT_EQ(run.capture_snapshot(1000000), last);
  EXPECT_EQ(run.capture_snapshot(0), "");
  EXPECT_EQ(wait_exited(run), ProvisionState::exited(0));
}

TEST(ProvisionPty, CancelledRunIsReportedCancelledNotFailed) {
  TempDir dir;
  ScopedEnv env;
  write_engine(dir, "docker", "");
  env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  // The trap turns the interrupt into an ordinary exit with 130. "ready" is printed after the trap
  // is set, so waiting for it ensures that the signal does not arrive too early.
  auto cli = write_script(dir, "cli", "trap 'exit 130' INT\necho ready\nwhile :; do sleep 0.05; done\n");
  auto run = start_in(dir, cli);
  ASSERT_TRUE(eventually([&] { return run.capture_snapshot(std::nullopt).find("ready") != std::string::npos; }));
  run.cancel();
  auto end = wait_exited(run);
  EXPECT_EQ(end, ProvisionState::exited(130));
  // The same end without the cancel mark counts as a failure, which shows that the mark alone
  // makes the difference in the next line.
  EXPECT_EQ(provision_status(end, false), (ProvisionStatus{"failed", 130}));
  EXPECT_EQ(run.status(), (ProvisionStatus{"cancelled", 130}));
}

TEST(ProvisionPty, CancelKillsAChildIgnoringSigintAfterThreeSecondsAndStopsContainers) {
  TempDir dir;
  ScopedEnv env;
  // Tests how ids are read: the carriage return goes, the empty line is skipped and the spaces
  // around "c2" stay, as the expected `stop` call shows.
  write_engine(dir, "docker", "c1\r\n\n c2 \n");
  write_engine(dir, "podman", "p1\n");
  env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  // An ignored interrupt is inherited by the `sleep` children too, so nothing in the group reacts
  // to it and only the later kill can end the run.
  auto cli = write_script(dir, "cli", "trap '' INT\necho ready\nwhile :; do sleep 0.05; done\n");
  auto run = start_in(dir, cli);
  ASSERT_TRUE(eventually([&] { return run.capture_snapshot(std::nullopt).find("ready") != std::string::npos; }));
  const auto t0 = std::chrono::steady_clock::now();
  run.cancel("/run/engine.sock");
  auto end = wait_exited(run);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Death by a signal is reported as code 1, and with the cancel mark this reads as "cancelled".
  EXPECT_EQ(end, ProvisionState::exited(1));
  EXPECT_EQ(run.status(), (ProvisionStatus{"cancelled", 1}));
  // The kill is due after 3 s; the 100 ms of slack allow for timer differences. The upper bound
  // only catches a kill that comes far too late.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
  const std::vector<std::string> calls = {
      "docker|-H|unix:///run/engine.sock|ps|-q|--filter|name=^lunaric-run-",
      "docker|-H|unix:///run/engine.sock|stop|-t|2|c1| c2 ",
  };
  // The engine calls run in their own task, so their log is awaited separately from the child's
  // end. Podman must not appear in it, because docker has listed ids.
  ASSERT_TRUE(eventually([&] { return lines_of(read_or_empty(dir / "engines.log")).size() >= 2; }, 10s));
  EXPECT_EQ(lines_of(read_or_empty(dir / "engines.log")), calls);
}

TEST(ProvisionPty, CancelAfterTheChildWasReapedDoesNothing) {
  TempDir dir;
  ScopedEnv env;
  write_engine(dir, "docker", "c1\n");
  env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  auto cli = write_script(dir, "cli", "exit 0\n");
  auto run = start_in(dir, cli);
  EXPECT_EQ(wait_exited(run), ProvisionState::exited(0));
  // A pid of 0 marks the child as reaped, and it is what makes the cancel() below return without a
  // signal or a task.
  EXPECT_EQ(run.pid(), 0u);
  run.cancel();
  // Well past the moment the containers would be stopped.
  std::this_thread::sleep_for(1500ms);
  // The engine writes its log on any call, so a missing file proves that no engine was run.
  EXPECT_FALSE(fs::exists(dir / "engines.log"));
  EXPECT_EQ(run.status(), (ProvisionStatus{"succeeded", 0}));
}

// What a receiver holds now, without waiting.
std::string output_so_far(rt::Broadcast<ProvisionBytes>::Receiver& rx) {
  std::string out;
  // Takes whatever is queued and stops at the first empty answer. A result that holds no
  // ProvisionBytes adds nothing to the text.
  while (auto r = rx.try_recv())
    if (auto* chunk = std::get_if<ProvisionBytes>(&*r)) out += *chunk->bytes;
  return out;
}

// A subscriber that comes late (the run being recorded first) gets the
// CLI's first lines when the run waits for it; without waiting they reach
// only the capture.
TEST(ProvisionPty, WaitingForTheSubscriberLosesNoneOfTheFirstOutput) {
  TempDir dir;
  auto cli = write_script(dir, "lunaric", "printf 'Device to flash? '\n");
  // Runs the same late subscription both ways. The prompt has no line feed, so it also shows that
  // output is passed on without waiting for a full line.
  for (bool wait : {true, false}) {
    auto run = ProvisionPty::start(cli, dir.path().string(), "qemux86-64", std::nullopt, std::nullopt, {}, 120, 32,
                                   wait);
    std::this_thread::sleep_for(300ms);  // the child has printed and ended by now
    auto rx = run.subscribe_output();
    std::string got;
    if (wait) {
      EXPECT_TRUE(eventually([&] {
        // Receiving removes chunks from the queue, so the text is collected across polls; a prompt
        // split over two chunks is still found.
        got += output_so_far(rx);
        return got.find("Device to flash? ") != std::string::npos;
      })) << got;
    } else {
      wait_exited(run);
      // Leaves time for late chunks, so the check that nothing arrived is not passed merely by
      // looking too soon.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(output_so_far(rx).find("Device to flash? "), std::string::npos);
    }
    wait_exited(run);
    EXPECT_NE(run.capture_snapshot(std::nullopt).find("Device to flash? "), std::string::npos) << wait;
  }
}

// Compares the exact calls in order, which shows both which engine was chosen and which was never
// asked. A failing `ps` is ignored even when it printed an id, as with "x" and exit code 1.
TEST(StopLunaricContainers, StopsWhatTheFirstWorkingEngineLists) {
  struct Engine {
    std::string name, listing;
    int ps_exit = 0;
  };
  struct Case {
    const char* name;
    std::vector<Engine> engines;
    std::optional<std::string> socket;
    std::vector<std::string> calls;
  } cases[] = {
      {"podman lists what docker does not",
       {{"docker", ""}, {"podman", "id1\nid2\n"}},
       std::nullopt,
       {"docker|ps|-q|--filter|name=^lunaric-run-", "podman|ps|-q|--filter|name=^lunaric-run-",
        "podman|stop|-t|2|id1|id2"}},
      {"docker lists: podman is not asked",
       {{"docker", "a\r\n\r\nb"}, {"podman", "p\n"}},
       std::nullopt,
       {"docker|ps|-q|--filter|name=^lunaric-run-", "docker|stop|-t|2|a|b"}},
      {"a failing docker is passed over",
       {{"docker", "x\n", 1}, {"podman", "p\n"}},
       std::nullopt,
       {"docker|ps|-q|--filter|name=^lunaric-run-", "podman|ps|-q|--filter|name=^lunaric-run-",
        "podman|stop|-t|2|p"}},
      {"a listing that is not UTF-8 lists nothing",
       {{"docker", "\xff\n"}, {"podman", ""}},
       std::nullopt,
       {"docker|ps|-q|--filter|name=^lunaric-run-", "podman|ps|-q|--filter|name=^lunaric-run-"}},
      {"the socket goes first",
       {{"docker", "s\n"}},
       "/tmp/engine.sock",
       {"docker|-H|unix:///tmp/engine.sock|ps|-q|--filter|name=^lunaric-run-",
        "docker|-H|unix:///tmp/engine.sock|stop|-t|2|s"}},
      {"only podman installed",
       {{"podman", "q\n"}},
       std::nullopt,
       {"podman|ps|-q|--filter|name=^lunaric-run-", "podman|stop|-t|2|q"}},
      {"no engine installed", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps the engines and the log of one case out of the next.
    TempDir dir;
    ScopedEnv env;
    fs::create_directories(dir / "bin");
    for (const auto& e : c.engines) write_engine(dir, e.name, e.listing, e.ps_exit);
    // PATH holds only the test's directory, so an engine installed on the machine can neither be
    // found nor have its containers stopped.
    env.set("PATH", (dir / "bin").string());
    // The inner limit is the shorter one, so a call that hangs runs into it before the outer 30 s
    // are over.
    ASSERT_TRUE(finish(rt::with_timeout(20s, stop_lunaric_containers(c.socket)), 30s)) << c.name;
    EXPECT_EQ(lines_of(read_or_empty(dir / "engines.log")), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace core::provision_pty
