/*
 * Runs real programs through Child and checks their status, environment, directory, streams,
 * signals and descriptors. Most tests build a ChildSpec, often with sh(), spawn it, read its
 * output with slurp() and finish with wait_within(), which drives the coroutine on the runtime
 * under a time limit. Where a test needs a child that is certainly still running, it uses cat on a
 * piped stdin: cat ends only when the test closes that pipe, so no sleep has to guess the timing.
 */
#include "core/foundation/rt/child.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"

namespace core::rt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The absolute path keeps PATH out of the tests that are not about lookup. Output and errors are
// piped by default, so tests that read neither set them to Null.
ChildSpec sh(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Everything the child writes on `fd` until it closes its end.
std::string slurp(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    // End of file comes only when the last copy of the write end is closed, so a descendant that
    // inherited the stream keeps this loop waiting too.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error other than EINTR ends the loop like end of file and shows up as output that is
    // too short.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads up to and including the first line feed.
std::string read_line(int fd) {
  std::string line;
  char c;
  // One byte at a time, so nothing after the line feed is taken out of the pipe. At end of file
  // the partial line is returned.
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// Waits with Child::wait() on the runtime. A child still running after the
// limit is killed with its group and reported as a failure.
ExitStatus wait_within(Child& child, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The coroutine runs on the runtime's executor while this thread waits on the future. It refers
  // to `child`, which stays valid because get() below returns only after the coroutine is done.
  auto fut = asio::co_spawn(executor(), child.wait(), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "child " << child.pid() << " still running after " << limit.count() << " s";
    // Without the kill, get() would block for as long as the child keeps running.
    child.signal_group(SIGKILL);
  }
  return fut.get();
}

// ExitStatus has no operator==, and a string such as "exit 3" or "signal 15" also reads well in a
// failure message.
std::string describe(const ExitStatus& s) {
  return s.code ? "exit " + std::to_string(*s.code) : "signal " + std::to_string(s.signal);
}

// Whether `pid` is a live process (a zombie counts as ended).
bool running(pid_t pid) {
  const auto state = test_support::process_state(pid);
  // A process with no state to report counts as ended as well.
  return state && *state != 'Z' && *state != 'X';
}

fs::path make_script(const test_support::TempDir& dir, const std::string& rel, const std::string& body,
                     bool executable = true) {
  auto p = dir.write(rel, "#!/bin/sh\n" + body + "\n");
  // 0755 sets the execute bits and 0644 sets none, which is the difference the PATH search looks
  // at.
  fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
  return p;
}

// Each script runs once per way of waiting, 5 times 3 children, because all three must report the
// same end.
TEST(Child, ExitStatusCarriesTheCodeOrTheSignal) {
  struct Case {
    const char* script;
    std::optional<int> code;
    int signal;
  };
  // In the scripts $$ is the shell's own pid, so it ends itself by signal. 255 is the largest exit
  // code the eight bits of a wait status can carry.
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  enum class Mode { Async, Blocking, Polling };
  for (const auto& c : cases) {
    for (Mode mode : {Mode::Async, Mode::Blocking, Mode::Polling}) {
      SCOPED_TRACE(std::string(c.script) + " / mode " + std::to_string(static_cast<int>(mode)));
      auto command = sh(c.script);
      command.out = command.err = Stdio::Null;
      auto child = Child::spawn(command);
      ExitStatus st;
      switch (mode) {
        case Mode::Async:
          st = wait_within(child);
          break;
        case Mode::Blocking:
          st = child.wait_blocking();
          break;
        case Mode::Polling: {
          std::optional<ExitStatus> got;
          auto deadline = std::chrono::steady_clock::now() + 30s;
          // The deadline turns a child that never ends into a failed assertion instead of a
          // hanging test.
          while (!(got = child.try_wait()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
          ASSERT_TRUE(got);
          st = *got;
        }
      }
      EXPECT_EQ(st.code, c.code);
      EXPECT_EQ(st.signal, c.signal);
      // An empty optional never equals 0, so the signal cases expect success() to be false.
      EXPECT_EQ(st.success(), c.code == 0);
      EXPECT_EQ(st.code_or_minus_one(), c.code.value_or(-1));
    }
  }
}

// The first wait reaps the child; a second waitpid on its pid could not deliver the status again.
// All later calls must therefore answer from the stored value, whichever method asks.
TEST(Child, TheStatusIsKeptOnceKnown) {
  auto command = sh("exit 4");
  command.out = command.err = Stdio::Null;
  auto child = Child::spawn(command);
  EXPECT_EQ(describe(wait_within(child)), "exit 4");
  EXPECT_EQ(describe(wait_within(child)), "exit 4");
  ASSERT_TRUE(child.try_wait());
  EXPECT_EQ(describe(*child.try_wait()), "exit 4");
  EXPECT_EQ(describe(child.wait_blocking()), "exit 4");
  // Comes back without a call to kill(), since the status is already stored.
  EXPECT_EQ(child.signal_group(SIGTERM), ESRCH) << "the id may belong to another process by now";
  EXPECT_EQ(child.signal(SIGTERM), ESRCH);
}

TEST(Child, TryWaitIsEmptyWhileTheChildRuns) {
  auto child = Child::spawn({.program = "/bin/cat", .in = Stdio::Pipe, .out = Stdio::Null, .err = Stdio::Null});
  // cat is blocked on its open stdin here, so the empty result does not depend on timing.
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.take_stdin().reset();  // end of input: cat exits
  EXPECT_EQ(describe(wait_within(child)), "exit 0");
}

// Covers both places a start can fail: the PATH search, which gives ENOENT for a bare name found
// nowhere, and posix_spawn itself, which reports a bad file or working directory.
TEST(Child, SpawnFailureCarriesTheErrno) {
  test_support::TempDir dir;
  auto plain = make_script(dir, "plain", "echo never", false);
  fs::create_directories(dir / "empty");
  struct Case {
    const char* what;
    ChildSpec command;
    int err;
  };
  // The paths contain a "/", so they skip the search and its execute-bit check, and EACCES comes
  // from the exec. In the last row the child's PATH holds one empty directory, so "sh" is not
  // found even if the parent's PATH has it.
  const Case cases[] = {
      {"bare name found nowhere", {.program = "lunaric-no-such-program"}, ENOENT},
      {"missing absolute path", {.program = dir / "missing"}, ENOENT},
      {"file without execute permission", {.program = plain}, EACCES},
      {"directory", {.program = dir / "empty"}, EACCES},
      {"missing working directory", {.program = "/bin/sh", .args = {"-c", "exit 0"}, .cwd = dir / "missing"}, ENOENT},
      {"name only on the parent's PATH", {.program = "sh", .env = {{"PATH", (dir / "empty").string()}}}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      auto child = Child::spawn(c.command);
      // Reached only if the start succeeds against expectation; the child is then waited for so
      // that it does not linger.
      ADD_FAILURE() << "started as pid " << child.pid();
      child.wait_blocking();
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.err) << e.what();
      EXPECT_EQ(e.code().category(), std::generic_category());
    }
  }
}

TEST(Child, RunsInItsOwnProcessGroupUnlessToldOtherwise) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own group" : "parent's group");
    auto child = Child::spawn(
        {.program = "/bin/cat", .in = Stdio::Pipe, .out = Stdio::Null, .err = Stdio::Null, .own_process_group = own});
    // The open stdin keeps cat alive, so its group can still be queried.
    pid_t group = ::getpgid(child.pid());
    // getpgid(0) is the group of this test process, which the child joins when it gets none of its
    // own.
    EXPECT_EQ(group, own ? child.pid() : ::getpgid(0));
    child.take_stdin().reset();
    EXPECT_EQ(describe(wait_within(child)), "exit 0");
  }
}

TEST(Child, SignalGroupReachesTheChildrenOfTheChildAndSignalOnlyTheChild) {
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "signal_group" : "signal");
    // The shell prints the pid of its background sleep and then stays in `wait`, so both processes
    // are alive when the signal is sent. Without job control the sleep remains in the shell's
    // process group.
    auto command = sh("sleep 300 & echo $!; wait");
    auto child = Child::spawn(command);
    auto out = child.take_stdout();
    // Reads a single line because slurp() would not return: the sleep holds the write end of
    // stdout open too.
    pid_t grandchild = std::stoi(read_line(out.get()));
    ASSERT_TRUE(running(grandchild));

    EXPECT_EQ(group ? child.signal_group(SIGTERM) : child.signal(SIGTERM), 0);
    EXPECT_EQ(describe(wait_within(child)), "signal " + std::to_string(SIGTERM));
    // The grandchild is not a child of this process and cannot be waited for here, so its state is
    // polled.
    if (group) {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (running(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(running(grandchild)) << "the grandchild in the group survived";
    } else {
      // signal() leaves the sleep running, so it is killed by hand afterwards; otherwise it would
      // stay for up to 300 seconds.
      EXPECT_TRUE(running(grandchild)) << "signal() reached more than the child";
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(Child, StartsWithNoBlockedOrIgnoredSignalsWhateverTheParentHas) {
  struct Seen {
    std::string status;
    ExitStatus self_interrupt;
  };
  // A thread of its own: the runtime's threads keep their mask. The
  // dispositions are process-wide and are put back afterwards.
  struct sigaction ignore {
  }, old_int{}, old_usr1{};
  // Ignored signals normally stay ignored across an exec, so without the reset in spawn() both
  // would show up in the child.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  auto seen = std::async(std::launch::async, [] {
                sigset_t block;
                sigemptyset(&block);
                sigaddset(&block, SIGINT);
                sigaddset(&block, SIGTERM);
                sigaddset(&block, SIGCHLD);
                // Changes the mask of this thread alone, and a spawned child would otherwise start
                // with the mask of the thread that spawned it.
                pthread_sigmask(SIG_BLOCK, &block, nullptr);
                Seen s;
                // /proc/self is cat itself, so the child reports its own signal masks.
                auto reader = Child::spawn({.program = "/bin/cat", .args = {"/proc/self/status"}, .err = Stdio::Null});
                s.status = slurp(reader.take_stdout());
                reader.wait_blocking();
                // Tests the effect and not just the masks: if SIGINT were blocked or ignored, the
                // shell would survive its own kill and exit with 7.
                auto command = sh("kill -INT $$; exit 7");
                command.out = command.err = Stdio::Null;
                s.self_interrupt = Child::spawn(command).wait_blocking();
                return s;
              }).get();
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  std::istringstream lines(seen.status);
  std::string line, blocked, ignored;
  while (std::getline(lines, line)) {
    // "SigBlk:" and "SigIgn:" are 7 characters long. What follows is a hexadecimal mask after
    // white space, which stoull skips.
    if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
    if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
  }
  // stoull throws on an empty string, so a missing line is caught here with the whole status text
  // as the message.
  ASSERT_FALSE(blocked.empty()) << seen.status;
  // glibc keeps the signals between 31 and SIGRTMIN for itself and its
  // posix_spawn always leaves them ignored in the child; they are not ours.
  std::uint64_t reserved = 0;
  // Signal n is bit n - 1 of the mask. With SIGRTMIN at 34 the loop covers 32 and 33, which makes
  // 0x180000000.
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= std::uint64_t(1) << (sig - 1);
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << "blocked in the child:" << blocked;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~reserved, 0u) << "ignored in the child:" << ignored;
  EXPECT_EQ(describe(seen.self_interrupt), "signal " + std::to_string(SIGINT));
}

TEST(Child, EnvironmentIsTheParentsWithTheChangesApplied) {
  test_support::ScopedEnv env;
  env.set("RT_KEEP", "kept").set("RT_OVER", "parent").set("RT_GONE", "gone");
  // ${NAME-unset} prints "unset" only for a variable that does not exist, so a removed variable
  // differs from an empty one. printf repeats its format for each argument and ends each value
  // with "|".
  auto command = sh(R"(printf '%s|' "${RT_NEW-unset}" "${RT_OVER-unset}" "${RT_TWICE-unset}" "${RT_GONE-unset}" )"
                    R"("${RT_KEEP-unset}")");
  // The value "a b=c" shows that a space and a second "=" survive. RT_TWICE is set twice, and the
  // later setting has to win.
  command.env = {{"RT_NEW", "a b=c"}, {"RT_OVER", "child"}, {"RT_TWICE", "first"}, {"RT_TWICE", "second"}};
  command.env_remove = {"RT_GONE"};
  auto child = Child::spawn(command);
  EXPECT_EQ(slurp(child.take_stdout()), "a b=c|child|second|unset|kept|");
  EXPECT_EQ(describe(wait_within(child)), "exit 0");
}

TEST(Child, RunsInTheGivenWorkingDirectory) {
  test_support::TempDir dir;
  fs::create_directories(dir / "work");
  make_script(dir, "work/tool", "echo tool in work");

  // -P prints the path with symbolic links resolved, so the expected value is made canonical as
  // well; the temporary directory may lie behind a link.
  auto command = sh("pwd -P");
  command.cwd = dir / "work";
  auto child = Child::spawn(command);
  EXPECT_EQ(slurp(child.take_stdout()), fs::canonical(dir / "work").string() + "\n");
  wait_within(child);

  // The name contains a "/", so it skips the PATH search and is resolved only after the child has
  // changed directory.
  auto relative = Child::spawn({.program = "./tool", .cwd = dir / "work"});
  EXPECT_EQ(slurp(relative.take_stdout()), "tool in work\n");
  EXPECT_EQ(describe(wait_within(relative)), "exit 0");
}

// Four directories offer a "tool", and only those in c and d can run. Each script prints its
// directory's letter, so the output tells which one was chosen.
TEST(Child, ABareNameIsLookedUpOnTheChildsPath) {
  test_support::TempDir dir;
  make_script(dir, "a/tool", "echo a", false);  // not executable
  fs::create_directories(dir / "b/tool");       // a directory
  make_script(dir, "c/tool", "echo c");
  make_script(dir, "d/tool", "echo d");
  auto abs = [&](const char* rel) { return (dir / rel).string(); };
  struct Case {
    const char* what;
    std::optional<std::string> path;  // nullopt: PATH removed
    std::optional<fs::path> cwd;
    std::string program;
    std::vector<std::string> args;
    std::string out;
  };
  // In the first row a/tool lacks execute bits and b/tool is a directory, so c is reached before
  // d. With cwd set, "a:b:c" is searched below that directory. With PATH removed, spawn() falls
  // back to "/bin:/usr/bin", where sh is found.
  const Case cases[] = {
      {"first executable file wins",
       abs("a") + ":" + abs("b") + ":" + abs("c") + ":" + abs("d"),
       {},
       "tool",
       {},
       "c\n"},
      {"order of the entries", abs("d") + ":" + abs("c"), {}, "tool", {}, "d\n"},
      {"relative entry from the child's directory", "a:b:c", dir.path(), "tool", {}, "c\n"},
      {"empty entry is the child's directory", ":/usr/bin", dir / "d", "tool", {}, "d\n"},
      {"no PATH at all", std::nullopt, {}, "sh", {"-c", "echo default"}, "default\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildSpec command{.program = c.program, .args = c.args, .cwd = c.cwd};
    if (c.path)
      command.env = {{"PATH", *c.path}};
    else
      command.env_remove = {"PATH"};
    auto child = Child::spawn(command);
    // Output is drained before the wait, so a child can never be stuck on a full pipe while the
    // test waits for it.
    EXPECT_EQ(slurp(child.take_stdout()), c.out);
    EXPECT_EQ(describe(wait_within(child)), "exit 0");
  }
}

// Calls the search directly, without starting a process, so the scripts can have empty bodies.
TEST(Child, FindOnPathSearchesLikeAShell) {
  test_support::TempDir dir;
  make_script(dir, "a/tool", "", false);
  fs::create_directories(dir / "b/tool");
  auto c_tool = make_script(dir, "c/tool", "");
  auto d_tool = make_script(dir, "d/tool", "");
  auto abs = [&](const char* rel) { return (dir / rel).string(); };
  struct Case {
    const char* what;
    fs::path name;
    std::string path;
    std::optional<fs::path> base;
    std::optional<fs::path> found;
  };
  // An empty value counts as one empty entry and gives base/tool. In the trailing case a/tool is
  // passed over for its missing execute bits, then the empty entry after ":" leads to the base.
  // Names with a "/" come back even if no such file exists.
  const Case cases[] = {
      {"skips non-executables and directories", "tool", abs("a") + ":" + abs("b") + ":" + abs("c"), {}, c_tool},
      {"nothing suitable", "tool", abs("a") + ":" + abs("b"), {}, std::nullopt},
      {"relative entry taken from the base", "tool", "a:d", dir.path(), dir / "d" / "tool"},
      {"empty value is the base itself", "tool", "", dir / "d", dir / "d" / "tool"},
      {"trailing empty entry", "tool", abs("a") + ":", dir / "c", dir / "c" / "tool"},
      {"a name with a slash is returned as it is", "./tool", abs("c"), {}, fs::path("./tool")},
      {"even when it does not exist", "/no/such/tool", abs("c"), {}, fs::path("/no/such/tool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_on_path(c.name, c.path, c.base), c.found);
  }
}

TEST(Child, StandardStreamsFollowTheirStdioSetting) {
  {
    SCOPED_TRACE("stdin to stdout, stderr apart");
    auto child = Child::spawn({.program = "/bin/sh",
                               .args = {"-c", "cat; echo problem >&2"},
                               .in = Stdio::Pipe,
                               .out = Stdio::Pipe,
                               .err = Stdio::Pipe});
    auto in = child.take_stdin();
    const std::string text = "one\ntwo\n";
    ASSERT_EQ(::write(in.get(), text.data(), text.size()), ssize_t(text.size()));
    // cat copies until end of input, so the shell gets to its echo only after this end is closed.
    in.reset();
    // stderr is drained on a second thread while this one reads stdout, so neither pipe can fill
    // up and stall the child. The lambda is mutable because it moves its captured descriptor out.
    auto err = std::async(std::launch::async, [fd = child.take_stderr()]() mutable { return slurp(std::move(fd)); });
    EXPECT_EQ(slurp(child.take_stdout()), text);
    EXPECT_EQ(err.get(), "problem\n");
    EXPECT_EQ(describe(wait_within(child)), "exit 0");
  }
  {
    SCOPED_TRACE("null stdin reads as empty, null stdout swallows");
    auto child = Child::spawn({.program = "/bin/sh",
                               .args = {"-c", "cat; echo swallowed"},
                               .in = Stdio::Null,
                               .out = Stdio::Null,
                               .err = Stdio::Pipe});
    // Null creates no pipe, so there is no parent end to take.
    EXPECT_FALSE(child.take_stdout());
    // cat finds its input at end of file at once, and nothing in the script writes to stderr.
    EXPECT_EQ(slurp(child.take_stderr()), "");
    EXPECT_EQ(describe(wait_within(child)), "exit 0");
  }
  {
    SCOPED_TRACE("ends are handed out only for pipes, and once");
    for (Stdio mode : {Stdio::Inherit, Stdio::Null, Stdio::Pipe}) {
      auto child = Child::spawn({.program = "/bin/true", .in = mode, .out = mode, .err = mode});
      bool piped = mode == Stdio::Pipe;
      EXPECT_EQ(bool(child.take_stdin()), piped);
      EXPECT_EQ(bool(child.take_stdout()), piped);
      EXPECT_EQ(bool(child.take_stderr()), piped);
      // Empty in all three modes: for Pipe the end was moved out two lines above, and for the
      // others it never existed.
      EXPECT_FALSE(child.take_stdout());
      wait_within(child);
    }
  }
}

TEST(Child, PipesOfOneChildDoNotLeakIntoAnother) {
  // If the first child's stdin pipe leaked into the second, closing our end
  // would not end the first child's input while the second one runs.
  auto first = Child::spawn({.program = "/bin/cat", .in = Stdio::Pipe, .out = Stdio::Null, .err = Stdio::Null});
  // Spawned while this process still holds the write end of the first child's stdin, which is the
  // moment a leak would happen.
  auto second = Child::spawn({.program = "/bin/cat", .in = Stdio::Pipe, .out = Stdio::Null, .err = Stdio::Null});
  auto second_in = second.take_stdin();
  first.take_stdin().reset();
  EXPECT_EQ(describe(wait_within(first)), "exit 0");
  // Shows that the first child ended while the second was still running, so the second cannot have
  // held the pipe open.
  EXPECT_EQ(second.try_wait(), std::nullopt);
  second_in.reset();
  EXPECT_EQ(describe(wait_within(second)), "exit 0");
}

// A descriptor this process opened without close-on-exec (as libraries do)
// does not reach the child: the child lists only its standard streams.
TEST(Child, OnlyTheStandardStreamsReachTheChild) {
  int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD picks the lowest free number from 100 up, far from the low numbers that ls opens for
  // itself.
  int leaky = ::fcntl(opened, F_DUPFD, 100);  // no close-on-exec
  ::close(opened);
  ASSERT_GE(leaky, 100);
  auto child = Child::spawn(sh("ls /proc/self/fd"));
  auto listed = slurp(child.take_stdout());
  EXPECT_EQ(describe(wait_within(child)), "exit 0");
  ::close(leaky);
  // ls's own directory descriptor shows up too; nothing else may.
  std::vector<int> fds;
  std::istringstream in(listed);
  // Extraction stops at the first text that is not a number or at the end of the listing.
  for (int fd; in >> fd;) fds.push_back(fd);
  ASSERT_GE(fds.size(), 3u) << listed;
  EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_LE(fds.size(), 4u) << listed;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), leaky), fds.end()) << listed;
}

TEST(Child, ManyChildrenAreWaitedForAtOnce) {
  constexpr int kChildren = 32;
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) {
    // Each child has its own exit code, so a status delivered to the wrong wait would be noticed.
    auto command = sh("exit " + std::to_string(i));
    command.out = command.err = Stdio::Null;
    children.push_back(Child::spawn(command));
  }
  std::vector<std::future<ExitStatus>> waits;
  // Starts all the waits before the first result is fetched, so up to 32 are pending together. The
  // coroutines refer to the elements of `children`, which must not grow or move from here on.
  for (auto& c : children) waits.push_back(asio::co_spawn(executor(), c.wait(), asio::use_future));
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_EQ(waits[i].wait_for(30s), std::future_status::ready);
    EXPECT_EQ(describe(waits[i].get()), "exit " + std::to_string(i));
  }
}

TEST(Child, DroppingAChildNeitherKillsNorWaitsForIt) {
  pid_t pid;
  // Declared outside the block so that the pipe ends outlive the Child they are taken from.
  UniqueFd in, out;
  {
    auto child = Child::spawn({.program = "/bin/sh",
                               .args = {"-c", "read line; echo \"got $line\""},
                               .in = Stdio::Pipe,
                               .out = Stdio::Pipe,
                               .err = Stdio::Null});
    pid = child.pid();
    in = child.take_stdin();
    out = child.take_stdout();
  }
  // The Child is gone by now, and the script is still waiting in `read`. The answer below proves
  // that dropping it did not end the process.
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  EXPECT_EQ(slurp(std::move(out)), "got hello\n");
  int st = 0;
  // waitpid succeeds only if nobody has collected the child yet, so this checks the "nor waits"
  // half and also clears away the zombie.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid) << "the child was already reaped";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace core::rt
