/*
 * Runs real children through PtyCore, mostly shell scripts, and checks their output, states, exit
 * codes, spawn errors, writes and window size. A script that reaches "read x" waits for a line, so
 * the test decides when it goes on. Tests that collect output to its end drop their Core first,
 * because the channel closes only once no handle is left; that is why they keep it in a
 * std::optional. finish brings a coroutine's result to the test thread, while co_spawn with
 * use_future lets several run at once.
 */
#include "core/runs/pty/pty_core.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::pty {

// A terminal-like state for the tests: the first output connects, the end
// closes, and nothing leaves Closed.
struct TestState {
  enum Kind { Connecting, Connected, Failed, Closing, Closed } kind = Connecting;
  std::optional<int> code;
  // begin_closing compares the current state with the new one, so a state type needs equality. The
  // code takes part in it as well.
  bool operator==(const TestState&) const = default;
};

template <>
struct PtyState<TestState> {
  static TestState exited(std::optional<int> code) { return {TestState::Closed, code}; }
  static bool on_first_output(TestState& s) {
    // Only Connecting moves on. With a deferred reader the first output can be read after the
    // child has ended, and Closed must then stay.
    if (s.kind != TestState::Connecting) return false;
    s.kind = TestState::Connected;
    return true;
  }
  // Failed does not count as finished, so begin_closing may still replace it.
  static bool is_finished(const TestState& s) { return s.kind == TestState::Closed; }
};

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::finish;
using test_support::TempDir;
namespace fs = std::filesystem;

// One shared_ptr member lets the default PtyChunk build it from a read; receivers then share the
// bytes instead of copying them.
struct TestChunk {
  std::shared_ptr<const std::string> bytes;
};

using Core = PtyCore<TestState, TestChunk>;
using Output = rt::Broadcast<TestChunk>::Receiver;

PtyCommand sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

Core spawn_sh(std::string script, bool defer_reader, std::function<void(std::string_view)> on_chunk = {},
              TestState initial = {}) {
  return Core::spawn(sh(std::move(script)), 80, 24, initial, std::move(on_chunk), defer_reader);
}

rt::Task<TestState> until_closed(rt::Watch<TestState>::Receiver rx) {
  // The current state is looked at before waiting. A child that has already ended brings no
  // further change, so waiting first could hang.
  auto s = rx.borrow_and_update();
  while (s.kind != TestState::Closed) {
    auto next = co_await rx.changed();
    // An empty result means no more states will come; the last one seen is returned and the
    // caller's comparison fails if it is not Closed.
    if (!next) break;
    s = *next;
  }
  co_return s;
}

TestState wait_closed(Core& core) { return finish(until_closed(core.subscribe_state()), 20s); }

struct Collected {
  std::string bytes;
  // One entry per chunk, so two receivers can be compared by chunk boundaries and not only by
  // content.
  std::vector<std::size_t> sizes;
  std::uint64_t lagged = 0;
};

// Everything until the channel closes (every handle must be gone).
rt::Task<Collected> collect_to_end(Output rx) {
  Collected c;
  for (;;) {
    auto r = co_await rx.recv();
    if (auto* chunk = std::get_if<TestChunk>(&r)) {
      c.bytes += *chunk->bytes;
      c.sizes.push_back(chunk->bytes->size());
    } else if (auto* lag = std::get_if<rt::Lagged>(&r)) {
      // Counts lost chunks instead of stopping, so a test can require that nothing was missed.
      c.lagged += lag->missed;
    } else {
      co_return c;
    }
  }
}

// What arrives until the output holds `needle`.
rt::Task<std::string> collect_until(Output* rx, std::string needle) {
  std::string out;
  // The whole text is searched each time because the needle may be split between chunks, such as
  // "rea" and "dy". The result can hold more than the needle when a chunk carries on after it.
  while (out.find(needle) == std::string::npos) {
    auto r = co_await rx->recv();
    if (auto* chunk = std::get_if<TestChunk>(&r))
      out += *chunk->bytes;
    else if (std::holds_alternative<rt::Closed>(r))
      co_return out;
  }
  co_return out;
}

// Bytes shared between the reader's callback and the test.
struct Seen {
  std::mutex mu;
  std::string bytes;
  std::string get() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

// The condition is tried before the deadline is looked at, so it is tested at least once, then
// about every 5 ms.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The descriptor opendir uses is counted too. It is there in each call, so two counts can still be
// compared.
int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

TEST(PtyCore, DeferredReaderGivesTheFirstSubscriberEverything) {
  std::optional<Core> core = spawn_sh("printf 'first line\\nsecond'", true);
  // The child is gone before anyone reads: its output waits in the PTY.
  EXPECT_EQ(wait_closed(*core), (TestState{TestState::Closed, 0}));
  auto rx = core->subscribe_output();
  // The reader started by the subscription holds its own reference, so dropping the handle does
  // not cut the output short; it only lets the channel close afterwards.
  core.reset();
  auto got = finish(collect_to_end(std::move(rx)));
  // The terminal turns the "\n" that printf writes into "\r\n". The second line has no line end
  // and must arrive all the same.
  EXPECT_EQ(got.bytes, "first line\r\nsecond");
  EXPECT_EQ(got.lagged, 0u);
}

TEST(PtyCore, OutputBeforeAnySubscriberReachesOnlyTheCallback) {
  auto seen = std::make_shared<Seen>();
  auto on_chunk = [seen](std::string_view b) {
    std::lock_guard lock(seen->mu);
    seen->bytes += b;
  };
  // "read x" holds the child between the two words, so the subscription falls between them.
  std::optional<Core> core = spawn_sh("printf early; read x; printf late", false, on_chunk);
  ASSERT_TRUE(eventually([&] { return seen->get() == "early"; })) << seen->get();
  // The reader changes the state before it calls the callback, so once "early" has been seen the
  // state is already Connected.
  EXPECT_EQ(core->state().kind, TestState::Connected);
  std::this_thread::sleep_for(test_support::kQuiet);  // the chunk's broadcast follows its callback
  auto rx = core->subscribe_output();
  EXPECT_TRUE(finish(core->write("\n")));
  core.reset();
  auto got = finish(collect_to_end(std::move(rx)));
  // The echo of the typed line end, then the rest.
  EXPECT_EQ(got.bytes, "\r\nlate");
  // The callback has seen both parts, the receiver only the second: the broadcast does not replay
  // earlier chunks.
  EXPECT_EQ(seen->get(), "early\r\nlate");
}

TEST(PtyCore, SeveralSubscribersShareOneReaderAndSeeEveryChunkInOrder) {
  // The first subscription starts the reader, so the child holds its output
  // back until both receivers are there: it waits for a line, which the
  // terminal echoes ("\r\n"). The second receiver is read only after the
  // first has seen the end, so it holds every chunk meanwhile: the output
  // stays well under the channel's capacity even when every line comes in
  // two reads ("6000" and "\r\n"), as it does when the reader keeps pace
  // with seq.
  constexpr int kLines = 6000;
  // At two reads a line that is 12,000 chunks, which leaves room below 16,384 for the echo.
  static_assert(2 * kLines < kChunkCapacity);
  std::string expected = "\r\n";
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";
  auto seen = std::make_shared<Seen>();
  auto on_chunk = [seen](std::string_view b) {
    std::lock_guard lock(seen->mu);
    seen->bytes += b;
  };
  std::optional<Core> core = spawn_sh("read x; seq 1 " + std::to_string(kLines), true, on_chunk);
  auto first = core->subscribe_output();
  auto second = core->subscribe_output();
  EXPECT_TRUE(finish(core->write("\n")));
  core.reset();
  auto a = finish(collect_to_end(std::move(first)));
  auto b = finish(collect_to_end(std::move(second)));
  EXPECT_EQ(a.lagged, 0u);
  EXPECT_EQ(b.lagged, 0u);
  // The expected text is 34,895 bytes: 2 for the echo, 27 for 1 to 9, 360 for 10 to 99, 4,500 for
  // 100 to 999 and 30,006 for 1000 to 6000. Reads of at most 4,096 bytes need at least nine chunks
  // for it.
  EXPECT_GT(a.sizes.size(), 1u);
  EXPECT_EQ(a.bytes, expected);
  EXPECT_EQ(b.bytes, expected);
  // Equal sizes show that both receivers got the same chunks, not just the same text cut
  // differently.
  EXPECT_EQ(a.sizes, b.sizes);
  EXPECT_EQ(seen->get(), expected);
  for (auto n : a.sizes) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 4096u);
  }
}

// In the last two scripts the shell signals itself through $$; both signals are reported as 1, not
// as 128 plus the signal number.
TEST(PtyCore, ReportsTheExitCodeWhateverTheStateWas) {
  struct Case {
    const char* script;
    TestState::Kind before;
    std::optional<int> code;
  } cases[] = {
      {"exit 3", TestState::Connecting, 3},
      {"exit 0", TestState::Failed, 0},
      {"kill -TERM $$", TestState::Closing, 1},
      {"kill -KILL $$", TestState::Connecting, 1},
  };
  for (const auto& c : cases) {
    // The reader is deferred and never started, so no output changes the starting state before the
    // end replaces it.
    auto core = spawn_sh(c.script, true, {}, TestState{c.before, std::nullopt});
    EXPECT_EQ(wait_closed(core), (TestState{TestState::Closed, c.code})) << c.script;
    // Needs no waiting: the waiter stores pid 0 before it sends the Closed state.
    EXPECT_EQ(core.pid(), 0u) << c.script;
  }
}

TEST(PtyCore, ChildLeadsItsOwnSessionOnThePtyWithOnlyItsStandardStreams) {
  // A descriptor that this process would hand on to children that do not
  // close what they do not need.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // A descriptor made by dup2 has no close-on-exec flag, so 200 would reach the child unless the
  // spawn closes it.
  ASSERT_EQ(::dup2(leak, 200), 200);
  ::close(leak);

  // $$ remains the shell's id inside the commands it starts, so cat prints the shell's stat line
  // and not its own. The final read keeps the child alive while the report is checked.
  PtyCommand cmd = sh(
      "cat /proc/$$/stat; echo; "
      "for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done; tty; "
      "if [ -e /proc/$$/fd/200 ]; then echo inherited; else echo not-inherited; fi; "
      "echo \"var=$PTY_TEST_VAR\"; echo end-of-report; read x");
  cmd.env["PTY_TEST_VAR"] = "set over";
  std::optional<Core> core = Core::spawn(cmd, 80, 24, TestState{}, {}, true);
  // Taken while the child waits at its read; after the end it would be 0.
  const auto pid = core->pid();
  auto rx = core->subscribe_output();
  auto out = finish(collect_until(&rx, "end-of-report\r\n"));
  ::close(200);

  std::istringstream lines(out);
  std::string stat;
  std::getline(lines, stat);
  // The command name in parentheses may itself hold spaces or parentheses, so parsing starts
  // behind the last ')'. The 2 skips that character and the space, which leaves the state letter
  // as the first field.
  auto after = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(after);
  std::string state;
  long ppid, pgrp, session, tty_nr, tpgid;
  fields >> state >> ppid >> pgrp >> session >> tty_nr >> tpgid;
  EXPECT_EQ(pgrp, static_cast<long>(pid)) << stat;
  EXPECT_EQ(session, static_cast<long>(pid)) << stat;
  EXPECT_NE(tty_nr, 0) << "no controlling terminal: " << stat;
  EXPECT_EQ(tpgid, static_cast<long>(pid)) << "not the foreground group: " << stat;

  std::vector<std::string> rest;
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // The stat line already ends with a line end, so the echo after cat produces an empty line,
    // dropped here.
    if (!l.empty()) rest.push_back(l);
  }
  // Three descriptor links, the tty name, the inheritance answer, the variable and the end marker
  // make seven.
  ASSERT_EQ(rest.size(), 7u) << out;
  EXPECT_EQ(rest[0], rest[3]) << "standard input is not the terminal";
  EXPECT_EQ(rest[1], rest[3]) << "standard output is not the terminal";
  EXPECT_EQ(rest[2], rest[3]) << "standard error is not the terminal";
  EXPECT_EQ(rest[3].rfind("/dev/pts/", 0), 0u) << rest[3];
  EXPECT_EQ(rest[4], "not-inherited");
  EXPECT_EQ(rest[5], "var=set over");

  EXPECT_TRUE(finish(core->write("\n")));
  EXPECT_EQ(wait_closed(*core).code, 0);
}

TEST(PtyCore, FindsTheProgramAndTheWorkingDirectory) {
  TempDir tmp;
  // echo and pwd are built into the shell and the interpreter has an absolute path, so the script
  // also runs in the case whose PATH leads to no system directory.
  const std::string script = "#!/bin/sh\necho \"ran in $(pwd)\"\n";
  auto tool = tmp.write("work/tool", script);
  auto on_path = tmp.write("work/bin/listed", script);
  // Without an execute bit the lookup would reject the script before anything is started.
  fs::permissions(tool, fs::perms::owner_all);
  fs::permissions(on_path, fs::perms::owner_all);
  fs::create_directories(tmp / "home");
  const std::string work = (tmp / "work").string();
  const std::string home = (tmp / "home").string();

  struct Case {
    std::string name, program;
    std::optional<fs::path> cwd;
    std::map<std::string, std::string> env;
    std::string ran_in;
  } cases[] = {
      {"relative to the directory", "./tool", tmp / "work", {}, work},
      {"relative PATH entry", "listed", tmp / "work", {{"PATH", "/nowhere:bin"}}, work},
      {"absolute", tool.string(), tmp / "work", {}, work},
      {"missing directory: home", tool.string(), tmp / "missing", {{"HOME", home}}, home},
      {"no directory: home", tool.string(), std::nullopt, {{"HOME", home}}, home},
  };
  // For "/nowhere:bin" the lookup tries /nowhere/listed, finds nothing, then takes bin as relative
  // to the working directory and reaches work/bin/listed. Had it used the test's own directory
  // instead, that case would throw.
  for (const auto& c : cases) {
    PtyCommand cmd{.program = c.program, .args = {}, .cwd = c.cwd, .env = c.env};
    std::optional<Core> core = Core::spawn(cmd, 80, 24, TestState{}, {}, true);
    auto rx = core->subscribe_output();
    core.reset();
    EXPECT_EQ(finish(collect_to_end(std::move(rx))).bytes, "ran in " + c.ran_in + "\r\n") << c.name;
  }
}

TEST(PtyCore, SpawnFailuresNameTheProblemAndLeaveNothingOpen) {
  TempDir tmp;
  fs::create_directories(tmp / "dir");
  // A directory bearing the program's name: the search must note it and go on to the next entry.
  fs::create_directories(tmp / "a/prog");
  tmp.write("b\"q/prog", "#!/bin/sh\n");
  tmp.write("plain", "#!/bin/sh\n");
  const std::string t = tmp.path().string();
  // Entry a holds a directory, b"q a file without an execute bit and c nothing at all. The
  // expected text therefore has two notes, and the quote in the second entry appears escaped only
  // in the quoted PATH value.
  const std::string path_value = t + "/a:" + t + "/b\"q:" + t + "/c";

  struct Case {
    std::string program;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {t + "/dir", {}, "spawn: Unable to spawn " + t + "/dir because it is a directory"},
      {t + "/absent", {}, "spawn: Unable to spawn " + t + "/absent because it does not exist"},
      {t + "/plain", {}, "spawn: Unable to spawn " + t + "/plain because it is not executable"},
      {"./absent", {}, "spawn: Unable to spawn ./absent because it does not exist"},
      {"prog",
       {{"PATH", path_value}},
       "spawn: Unable to spawn prog because:\n" + t + "/a/prog exists but is a directory.\n" + t +
           "/b\"q/prog exists but is not executable.\nNo viable candidates found in PATH \"" + t + "/a:" + t +
           "/b\\\"q:" + t + "/c\""},
  };
  const int before = open_descriptors();
  for (const auto& c : cases) {
    PtyCommand cmd{.program = c.program, .args = {}, .cwd = tmp.path(), .env = c.env};
    try {
      Core::spawn(cmd, 80, 24, TestState{}, {}, false);
      ADD_FAILURE() << "spawned " << c.program;
    } catch (const PtyError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The master and slave ends are already open when the lookup throws, so an equal count shows
  // that the failure closed them.
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PtyCore, SpawnWithoutPathCannotResolveAName) {
  test_support::ScopedEnv env;
  // The command sets no PATH either, so the child's environment has none and the lookup ends
  // without trying a candidate.
  env.unset("PATH");
  try {
    Core::spawn({.program = "sh", .args = {}, .cwd = std::nullopt, .env = {}}, 80, 24, TestState{}, {}, false);
    ADD_FAILURE() << "spawned without PATH";
  } catch (const PtyError& e) {
    EXPECT_EQ(std::string(e.what()), "spawn: Unable to spawn sh because:\nUnable to resolve the PATH");
  }
}

TEST(PtyCore, WritesAndResizesUntilReleased) {
  std::optional<Core> core = spawn_sh("read line; echo \"got:$line\"; stty size; read x", true);
  auto rx = core->subscribe_output();
  // Sent before the line that lets the script go on, so stty sees the new size. The arguments are
  // columns then rows, while stty prints rows first: "40 100".
  core->resize(100, 40);
  EXPECT_TRUE(finish(core->write("hello\n")));
  auto out = finish(collect_until(&rx, "40 100"));
  // The echo of "hello" comes earlier in the output, so the text is searched for rather than
  // compared as a whole.
  EXPECT_NE(out.find("got:hello\r\n40 100"), std::string::npos) << out;

  EXPECT_TRUE(finish(core->write("\n")));
  EXPECT_EQ(wait_closed(*core).code, 0);
  EXPECT_EQ(core->pid(), 0u);
  // 50 ms after the end the writer is gone.
  ASSERT_TRUE(eventually([&] { return !finish(core->write("late\n")); }, 5s));
  core->resize(10, 10);  // nothing to resize: no effect, no error
  // Once closed, the writer stays closed.
  EXPECT_FALSE(finish(core->write("x")));
}

TEST(PtyCore, WriteStillWaitingForRoomWhenTheChildEndsAnswersFalse) {
  // The child never reads: the PTY's input fills up and the write waits.
  // Not before it is raw: a line-mode terminal takes any amount of input
  // and drops what does not fit in a line, so the write would never wait.
  auto core = spawn_sh("stty raw -echo; printf ready; sleep 1", true);
  auto rx = core.subscribe_output();
  // stty has finished when "ready" arrives, so the write below meets a raw terminal.
  ASSERT_EQ(finish(collect_until(&rx, "ready")), "ready");
  // 1 << 20 is 1,048,576 bytes, far more than the terminal buffers, so the write cannot complete
  // while nobody reads. The future leaves the test thread free to wait for the child.
  auto pending = asio::co_spawn(rt::executor(), core.write(std::string(1 << 20, 'a')), asio::use_future);
  EXPECT_EQ(wait_closed(core).code, 0);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the write outlived the writer";
  // The writer is closed 50 ms after the end, which aborts the waiting write.
  EXPECT_FALSE(pending.get());
}

TEST(PtyCore, ConcurrentWritesNeverInterleave) {
  // Raw mode without echo: cat gives back exactly what it reads.
  std::optional<Core> core = spawn_sh("stty raw -echo; printf ready; exec cat", true);
  auto rx = core->subscribe_output();
  ASSERT_EQ(finish(collect_until(&rx, "ready")), "ready");
  // Large enough that each write goes out in many pieces, giving the other one chances to slip in
  // between.
  const std::size_t n = 200000;
  auto a = asio::co_spawn(rt::executor(), core->write(std::string(n, 'a')), asio::use_future);
  auto b = asio::co_spawn(rt::executor(), core->write(std::string(n, 'b')), asio::use_future);
  std::string echoed;
  // Receives while the writes run, so the receiver keeps up with the channel. The lambda takes
  // pointers as parameters because those live in the coroutine frame, while captures would vanish
  // with the temporary lambda.
  auto reading = asio::co_spawn(
      rt::executor(),
      [](Output* rx, std::string* out, std::size_t total) -> rt::Task<void> {
        while (out->size() < total) {
          auto r = co_await rx->recv();
          if (auto* chunk = std::get_if<TestChunk>(&r))
            *out += *chunk->bytes;
          else if (std::holds_alternative<rt::Closed>(r))
            co_return;
        }
      }(&rx, &echoed, 2 * n),
      asio::use_future);
  // The coroutine fills `echoed` until this future is ready, so the text is not looked at earlier.
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  ASSERT_EQ(echoed.size(), 2 * n);
  // Either write may take the lock first, so the expected order follows from the first byte.
  const char first = echoed.front();
  const char second = first == 'a' ? 'b' : 'a';
  EXPECT_EQ(echoed, std::string(n, first) + std::string(n, second)) << "the two writes interleaved";
  ::kill(-static_cast<pid_t>(core->pid()), SIGKILL);
  // exec put cat in the shell's place under the same id, so the group signal ends it, and a death
  // by signal reads as 1.
  EXPECT_EQ(wait_closed(*core).code, 1);
}

TEST(PtyCore, BeginClosingOnceAndNeverAfterTheEnd) {
  auto core = spawn_sh("read x", true);
  EXPECT_TRUE(core.begin_closing(TestState{TestState::Closing, std::nullopt}));
  // The state already equals the requested one, so nothing changes and the answer is false.
  EXPECT_FALSE(core.begin_closing(TestState{TestState::Closing, std::nullopt}));
  EXPECT_EQ(core.state().kind, TestState::Closing);
  EXPECT_TRUE(finish(core.write("\n")));
  // The end overrides Closing and carries the exit status.
  EXPECT_EQ(wait_closed(core), (TestState{TestState::Closed, 0}));
  // Closed counts as finished, so this request is refused although it differs from the current
  // state.
  EXPECT_FALSE(core.begin_closing(TestState{TestState::Closing, std::nullopt}));
  EXPECT_EQ(core.state(), (TestState{TestState::Closed, 0}));
}

}  // namespace
}  // namespace core::pty
