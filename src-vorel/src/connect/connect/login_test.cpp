/*
 * Runs the sign-in, sign-out and open-address commands against a scripted CLI and a logging
 * opener, and compares their answers, the relayed events and the effects on disk. A started
 * sign-in answers before its process ends, so these tests follow it by the index of recorded
 * events, waiting for the exit event or for a known number of payloads. Output, errors and the
 * exit come from separate tasks, so events are sorted or grouped by kind before whole sets are
 * compared. Scripts and environment variables must be set before the command that starts the
 * process.
 */
#include "connect/connect/login.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connect/connect/cli_test_fixture.hpp"
#include "support/rt_test.hpp"

extern char** environ;

namespace app::connect {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::ConnectFixture;
using namespace std::chrono_literals;

// Adds to the fixture a search through recorded events that tolerates any interleaving of the
// relays, and a look at the shared state.
class SignIn : public ConnectFixture {
 protected:
  // The first event from index `from` on for which `match` holds, and the
  // index after it.
  std::pair<ordered_json, std::size_t> next_event(std::size_t from, const std::function<bool(const ordered_json&)>& match) {
    // A null payload counts as the end of what can be read, and the bound of 200 stops the search
    // if events that do not match keep coming.
    for (std::size_t n = from; n < from + 200; ++n) {
      ordered_json p = events_.payload(n);
      if (p.is_null()) break;
      if (match(p)) return {p, n + 1};
    }
    // The failure is recorded without leaving the test, so the caller goes on with a null event
    // and its own comparison fails too.
    ADD_FAILURE() << "no such event after " << from;
    return {ordered_json(), from};
  }
  // The type check has to come first: a relayed line may be a bare number, string or array, and
  // value() throws on anything but an object.
  static bool is_exit(const ordered_json& p) { return p.is_object() && p.value("event", "") == "exit"; }

  bool login_running() {
    // The pointer is guarded by the state's lock, so the lock task is run to its end here and the
    // guard is kept until the comparison is done.
    auto guard = test_support::finish(state_->lock.lock());
    return state_->login != nullptr;
  }
};

TEST_F(SignIn, EachOutputLineReachesThePagesAsItsEvent) {
  // One space after the directive is the separator and the rest is the line: four spaces before
  // "plain text" leave three in the output. The seven "out" lines cover JSON with outer blanks, a
  // blank line, plain text, JSON with a tail, and a number, a string and an array on their own.
  cli_.script(
      "when connect auth login\n"
      "out   {\"event\":\"info\",\"message\":\"hi\"}  \n"
      "out    \n"
      "out    plain text  \n"
      "out {\"event\":\"x\"} and more\n"
      "out 42\n"
      "out \"str\"\n"
      "out [1, {\"k\": true, \"k\": false}]\n"
      "err\n"
      "err  warn line \n"
      "exit 3\n");
  auto r = invoke("connect_login");
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");

  std::vector<std::string> out, err, exits;
  // Nine events are due: six output lines, since the blank one yields nothing, two error lines and
  // the exit. Sorting them into three lists keeps the order within a stream without assuming one
  // between streams.
  for (std::size_t n = 0; n < 9; ++n) {
    const ordered_json p = events_.payload(n);
    const std::string kind = p.is_object() ? p.value("event", "") : "";
    (kind == "stderr" ? err : kind == "exit" ? exits : out).push_back(p.dump());
  }
  // Raw lines keep their outer blanks, while lines that parse are written out afresh, so spacing
  // inside the array disappears. Of the repeated key "k" the last value, false, remains.
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"event":"info","message":"hi"})",
                     R"({"event":"raw","line":"   plain text  "})",
                     R"({"event":"raw","line":"{\"event\":\"x\"} and more"})",
                     "42",
                     R"("str")",
                     R"([1,{"k":false}])",
                 }));
  EXPECT_EQ(err, (std::vector<std::string>{R"({"event":"stderr","line":""})",
                                           R"({"event":"stderr","line":" warn line "})"}));
  EXPECT_EQ(exits, (std::vector<std::string>{R"({"event":"exit","code":3})"}));
  for (const auto& name : events_.names()) EXPECT_EQ(name, "connect-event");
}

TEST_F(SignIn, ALineThatIsNotUtf8EndsItsStreamsRelay) {
  // The CLI writes on after the bad lines, once their relays have surely
  // ended: it must not be stopped by a closed pipe.
  cli_.script(
      "when connect auth login\nout {\"n\":1}\nbytes ff 0a\nsleep 300\nout {\"n\":2}\n"
      "err a\nerr-bytes fe 0a\nsleep 300\nerr b\n");
  // This test has its own recorder and state, so that leaving the block below drops the test's own
  // holds on the emitter. What may still hold it then are the tasks of the sign-in, which is what
  // makes released() a sign that they have ended.
  test_support::EventRecorder recorder;
  {
    auto state = std::make_shared<ConnectAppState>(recorder.emit());
    vorel::App app = test_support::test_app();
    app.manage(state);
    test_support::TestCall call("connect_login", json::object(), app);
    const commands::CommandTable table{login_commands()};
    ASSERT_TRUE(commands::invoke_handler(call.invocation, table));
    ASSERT_TRUE(call.answer().ok);
  }
  // Every relay has ended once nothing holds the way to the pages.
  ASSERT_TRUE(recorder.released());
  std::vector<std::string> seen;
  for (std::size_t n = 0; n < recorder.names().size(); ++n) seen.push_back(recorder.text(n));
  std::sort(seen.begin(), seen.end());
  // The second JSON line and "b" are absent because they follow the bad bytes of their streams.
  // Exit code 0 shows that the late writes did not end the CLI with a signal, which would have
  // been reported as -1.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"event":"exit","code":0})", R"({"event":"stderr","line":"a"})",
                                            R"({"n":1})"}));
}

// A line longer than a mebibyte comes in parts; a part never ends inside a
// character, and the relay goes on after it.
TEST_F(SignIn, ALongLineIsRelayedInPartsCutBetweenCharacters) {
  // The size of one part, 1048576 bytes. The line below puts 1048575 one-byte characters before a
  // two-byte one, so a cut at the full size would fall inside that character.
  constexpr std::size_t kPart = std::size_t{1} << 20;
  cli_.script("when connect auth login\nout-raw " + std::string(kPart - 1, 'x') +
              "\\xc3\\xa9 end\nout \nout {\"n\":2}\n");
  auto r = invoke("connect_login");
  ASSERT_TRUE(r.ok) << r.body;
  auto [first, after_first] = next_event(0, [](const ordered_json& p) { return p.value("event", "") == "raw"; });
  // The first part is one byte short of the limit, because the two-byte character moves whole into
  // the second part.
  EXPECT_EQ(first["line"], std::string(kPart - 1, 'x'));
  auto [second, after_second] =
      next_event(after_first, [](const ordered_json& p) { return p.value("event", "") == "raw"; });
  EXPECT_EQ(second["line"], "\u00e9 end");
  auto [third, after_third] = next_event(after_second, [](const ordered_json& p) { return p.contains("n"); });
  EXPECT_EQ(third, ordered_json({{"n", 2}}));
}

TEST_F(SignIn, TheStandInSignsInAndTheStateEmptiesForTheNext) {
  // The second round starts only if the first left the state empty; otherwise it would be refused
  // as already in progress.
  for (int round = 0; round < 2; ++round) {
    const std::size_t from = events_.names().size();
    auto r = invoke("connect_login");
    ASSERT_TRUE(r.ok) << r.body;
    auto [exit, after] = next_event(from, is_exit);
    EXPECT_EQ(exit.dump(), R"({"event":"exit","code":0})");
    std::vector<std::string> kinds;
    // Three relayed lines and the exit make four events. The exit may come anywhere among them, so
    // it is filtered out by kind and not by position.
    for (std::size_t n = from; n < from + 4; ++n)
      if (auto p = events_.payload(n); !is_exit(p)) kinds.push_back(p.value("event", ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"login_url", "info", "complete"}));
    // Can be checked right after the exit event, because the process leaves the state before that
    // event is sent.
    EXPECT_FALSE(login_running()) << "round " << round;
  }
  const json written = json::parse(test_support::TempDir::read(credentials()));
  EXPECT_EQ(written.at("default_profile"), "default");
  EXPECT_EQ(written.at("profiles").at("default").at("user").at("email"), "dev@example.com");
}

TEST_F(SignIn, OneSignInAtATimeAndCancelEndsItWithMinusOne) {
  // Keeps the CLI running after its first output, so the second start and the cancel both meet a
  // live sign-in.
  cli_.set("connect.login.hang");
  for (int round = 0; round < 2; ++round) {
    const std::size_t from = events_.names().size();
    auto r = invoke("connect_login");
    ASSERT_TRUE(r.ok) << "round " << round << ": " << r.body;
    // Waiting for the first output makes sure the CLI is really under way before the competing
    // start.
    next_event(from, [](const ordered_json& p) { return p.value("event", "") == "login_url"; });

    r = invoke("connect_login");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "A login is already in progress");

    r = invoke("connect_cancel_login");
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "null");
    auto [exit, after] = next_event(from, is_exit);
    // The code is -1 because the process ended by a signal and so has no exit code.
    EXPECT_EQ(exit.dump(), R"({"event":"exit","code":-1})") << "round " << round;
    EXPECT_FALSE(login_running());
  }
  // Nothing running: still null, and no event.
  const std::size_t before = events_.names().size();
  auto r = invoke("connect_cancel_login");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(events_.names().size(), before);
}

TEST_F(SignIn, AFailedStartLeavesNothingRunning) {
  // The directory does not exist either, so the spawn itself fails. The start after it shows that
  // the failed one did not occupy the state.
  env_.set("LUNARIC_CLI_PATH", (dir_ / "missing" / "lunaric").string());
  auto r = invoke("connect_login");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "spawn `lunaric connect auth login`: No such file or directory (os error 2)");
  EXPECT_FALSE(login_running());
  env_.set("LUNARIC_CLI_PATH", test_support::kFakeLunaric);
  r = invoke("connect_login");
  EXPECT_TRUE(r.ok) << r.body;
  // Waits for the sign-in to end, so that it does not run on while the fixture is taken down.
  next_event(0, is_exit);
}

// Parks the exit task between the reap and the state's update.
core::rt::Task<void> hold(pid_t pid, std::atomic<pid_t>* reaped, std::atomic<bool>* release) {
  // The stored pid tells the test thread that the child is reaped and its number free again. The
  // arguments are plain pointers copied into the coroutine, so it does not depend on the lambda
  // that started it.
  reaped->store(pid);
  while (!release->load()) co_await core::rt::sleep_for(5ms);
}

// A sleeping process with exactly `pid`, made by steering the kernel's next
// pid; 0 when another process keeps taking it first.
pid_t process_with_pid(pid_t pid) {
  // Another process may start between the write and the spawn and take the number, hence the many
  // attempts. A child with the wrong pid is killed and reaped before the next one.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    {
      // The kernel tries the number after the one written here, so pid - 1 is written. The flush
      // inside the condition makes a refused write show at once, and the block closes the file
      // before the spawn.
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << (pid - 1) << std::flush)) return 0;
    }
    pid_t child = 0;
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 0;
    if (child == pid) return child;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}

TEST_F(SignIn, CancelNeverReachesAProcessThatTookTheReapedPid) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "cannot choose the next pid here";
  cli_.script("when connect auth login\nexit 0\n");
  std::atomic<pid_t> reaped{0};
  std::atomic<bool> release{false};
  // The hook has to be in place before the sign-in starts, since the script exits at once and the
  // exit task may reach the hook very soon.
  state_->exit_hold_for_testing = [&reaped, &release](pid_t pid) { return hold(pid, &reaped, &release); };

  auto r = invoke("connect_login");
  ASSERT_TRUE(r.ok) << r.body;
  // Polls for up to 3000 times 5 ms, about 15 seconds, until the exit task reports the reaped pid.
  for (int i = 0; i < 3000 && reaped.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_NE(reaped.load(), 0);
  const pid_t victim = process_with_pid(reaped.load());
  if (victim == 0) {
    release = true;
    GTEST_SKIP() << "the freed pid could not be taken again";
  }

  // The sign-in is still in the state, already reaped: the cancel finds it.
  r = invoke("connect_cancel_login");
  EXPECT_TRUE(r.ok) << r.body;
  // Leaves time for a misdirected signal to take effect before the victim is looked at.
  std::this_thread::sleep_for(100ms);
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs; a killed victim would give its pid
  // instead.
  EXPECT_EQ(::waitpid(victim, &status, WNOHANG), 0) << "the process that took the pid was signalled";

  release = true;
  auto [exit, after] = next_event(0, [](const ordered_json& p) { return p.value("event", "") == "exit"; });
  // The process had ended by itself before the cancel, so its own code 0 is reported and not -1.
  EXPECT_EQ(exit.dump(), R"({"event":"exit","code":0})");
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

class SignOut : public ConnectFixture {};

TEST_F(SignOut, TheCliDecidesAndItsEndIsWorded) {
  // Signed in first, through the stand-in's own sign-in.
  ASSERT_TRUE(invoke("connect_login").ok);
  // Index 3 is the fourth event; a plain sign-in gives three lines and an exit, so this waits for
  // all of them.
  events_.payload(3);
  for (int i = 0; i < 1000 && !fs::exists(credentials()); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(credentials()));

  // The order of the cases matters: success removes the profile that the failing cases expect to
  // find, so it comes last.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool ok;
    std::string answer;
  } cases[] = {
      {"a failing exit", [&] { cli_.set("connect.logout.exit", "1"); }, false,
       "lunaric connect auth logout exited Some(1)"},
      {"a signal", [&] { cli_.script("when connect auth logout\nraise KILL\n"); }, false,
       "lunaric connect auth logout exited None"},
      {"a missing executable", [&] { env_.set("LUNARIC_CLI_PATH", (dir_ / "gone").string()); }, false,
       "spawn `lunaric connect auth logout`: No such file or directory (os error 2)"},
      {"success", [] {}, true, "null"},
  };
  for (const auto& c : cases) {
    // Undoes what the previous case arranged, so that a case sees just its own setting.
    cli_.unset("connect.logout.exit").script("");
    env_.set("LUNARIC_CLI_PATH", test_support::kFakeLunaric);
    c.arrange();
    auto r = invoke("connect_logout");
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.what;
    // Only the successful sign-out dropped the profile.
    const json doc = json::parse(test_support::TempDir::read(credentials()));
    EXPECT_EQ(doc.at("profiles").contains("default"), !c.ok) << c.what;
  }
}

TEST_F(SignOut, TheTimeLimitKillsTheWholeGroup) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  // The script starts a child of its own and then sleeps for 60 seconds, far beyond the limit, so
  // the run can end early only by the kill.
  cli_.script("when connect auth logout\nspawn-child " + pid_file.string() + "\nsleep 60000\n");
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  try {
    // Calls the variant with a given limit, as the command itself would wait for its fixed one. If
    // nothing is thrown, the text stays empty and the comparison below fails.
    test_support::finish(logout(300ms));
  } catch (const commands::CommandError& e) {
    failure = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failure, "lunaric connect auth logout timed out after 0.3 s");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  // The grandchild is not the process that was started, so its end shows that the signal went to
  // the whole group.
  EXPECT_TRUE(testing::ends_soon(testing::read_pid(pid_file)));
}

class OpenUrl : public ConnectFixture {
 protected:
  // The log path is a member with an initialiser, so it is already set when this body hands it to
  // the opener through the environment.
  OpenUrl() { env_.set("FAKE_XDG_OPEN_LOG", log_.string()); }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path log_ = dir_ / "xdg-open.log";
};

TEST_F(OpenUrl, OnlyHttpsAndLoopbackHttpReachTheBrowser) {
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"https://connect.lunaric.example/device?code=AB-12", true},
      {"HTTPS://Example.com", true},
      {"https://user@example.com:8443/x#frag", true},
      {"http://127.0.0.1:53682/callback?code=x", true},
      {"http://127.8.9.10/", true},
      {"http://localhost:8080/cb", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9000/cb", true},
      {"http://example.com/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example\\@127.0.0.1/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://0127.0.0.1/", false},
      {"http://localhost:80x/", false},
      {"https://", false},
      {"https:///path", false},
      {"https://example.com/a b", false},
      {" https://example.com", false},
      {"https://example.com/\tx", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"--help", false},
      {"not a url", false},
      {"", false},
  };
  std::vector<std::string> expected_log;
  for (const auto& c : cases) {
    EXPECT_EQ(is_openable_url(c.url), c.opened) << c.url;
    auto r = invoke("connect_open_url", {{"url", c.url}});
    EXPECT_EQ(r.ok, c.opened) << c.url << ": " << r.body;
    if (c.opened) {
      EXPECT_EQ(r.body, "null") << c.url;
      expected_log.push_back(c.url);
    } else {
      EXPECT_EQ(r.body, "open url `" + c.url + "`: only https addresses are opened");
    }
  }
  // Comparing the whole log also proves that no refused address reached the opener, as it would
  // appear as an extra line.
  EXPECT_EQ(opened(), expected_log);
}

TEST_F(OpenUrl, AFailingOpenerIsWordedWithTheAddress) {
  env_.set("FAKE_XDG_OPEN_EXIT", "3");
  auto r = invoke("connect_open_url", {{"url", "https://example.com/x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "open url `https://example.com/x`: xdg-open not found or failed - install a URL handler");
  // The address is in the log although the command failed, so the failure came from the opener's
  // exit code and not from the address check.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/x"});

  r = invoke("connect_open_url", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "invalid args `url` for command `connect_open_url`: command connect_open_url missing required key url");
}

}  // namespace
}  // namespace app::connect
