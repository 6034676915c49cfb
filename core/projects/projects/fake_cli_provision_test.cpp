// The test build's stand-in for the product CLI answers `provision --list`
// with the reply shape that the profile reader decodes, and runs `provision`
// without --list as an interactive program on its terminal: these tests hold
// it to both and to their settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/foundation/rt/child.hpp"
#include "core/projects/projects/test_support/fake_cli_outcome.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::projects {
namespace {

namespace fs = std::filesystem;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;

using fake_cli::Outcome;

// Without a terminal or anything else on its input.
Outcome run_without_input(std::vector<std::string> args) {
  return fake_cli::run_cli(std::move(args), std::nullopt, rt::Stdio::Null);
}

// The child gets this process's environment as it stands at the spawn.
extern "C" char** environ;

// The stand-in on a pseudo-terminal of its own, as a user starts it from a
// terminal: a new session whose controlling terminal is the PTY, so that
// Ctrl-C typed on it interrupts the program. Every wait is bounded: a
// program that stops answering fails the test instead of hanging it.
class OnTerminal {
 public:
  // The limit holds for one call of wait_for or finish, not for the whole dialogue: each call
  // starts a new ten seconds.
  static constexpr auto kLimit = std::chrono::seconds(10);

  // The constructor returns with the program already running. The parent keeps only the master
  // side: what it writes there arrives as typed keys, and what it reads there is the screen.
  explicit OnTerminal(std::vector<std::string> args) {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "openpty");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // ptsname answers with a pointer into a static buffer, so the name is copied at once. The
    // child needs the name because it has to open the terminal itself.
    const std::string slave_name = ::ptsname(master_);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored and blocked signals are inherited through a spawn. With every signal back at its
    // default and none blocked, Ctrl-C works in the child even when the test runner itself ignores
    // or blocks SIGINT.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Each attribute counts only with its flag here; without them the two signal sets above would
    // have no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Opened after setsid, the terminal becomes the session's controlling one.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file actions run in this order: descriptor 0 has to be the open terminal before it is
    // copied to 1 and 2.
    posix_spawn_file_actions_addopen(&actions, 0, slave_name.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    args.insert(args.begin(), test_support::kFakeLunaric);
    // posix_spawn wants a null-terminated array of mutable pointers. These point into the strings
    // of `args`, so the program path is inserted first; a later insertion could move the strings
    // and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH and returns its error number instead of setting errno,
    // which is why `rc` goes into the exception below.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(slave);
    // The parent's copy of the slave side is closed by now. If it stayed open, reading the master
    // would never report the end of the output after the program has gone.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn");
  }

  ~OnTerminal() {
    // A positive pid means that finish has not reaped the program, for instance after a failed
    // assertion. POSIX_SPAWN_SETSID made the child the leader of its own process group, so the
    // negative pid also reaches children that stayed in that group.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until `text` shows after what the last wait found; false when the
  // output ends or the limit passes first.
  bool wait_for(std::string_view text) {
    // One deadline covers all reads of this call, so a program that keeps printing other text
    // cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      // The search runs over the collected output before anything is read: text that came in with
      // an earlier read counts, and a prompt split over two reads is found once its second half is
      // there.
      if (auto at = screen_.find(text, seen_); at != std::string::npos) {
        // Moving past the match keeps the next wait from finding the same prompt again.
        seen_ = at + text.size();
        return true;
      }
      if (!read_some(deadline)) return false;
    }
  }

  // The terminal treats these bytes as keys: "\r" ends a line, "\x03" raises SIGINT and "\x04" on
  // an empty line is the end of input. A write may take only a part, so the rest is sent again. A
  // write error is not reported here; it ends the typing.
  void type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads the rest of the output and waits for the program: its exit code,
  // -1 when a signal ended it or it did not end in time.
  int finish() {
    // Draining and waiting share this deadline. The output is drained first because a program
    // blocked on a full terminal buffer could not exit.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (read_some(deadline)) {
    }
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG keeps the wait bounded; the program is asked for every 10 ms until the deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be given to another process, so the destructor must not signal
        // it. On a timeout the pid stays, and the destructor kills the program.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Everything the program wrote on its terminal, with the terminal's echo.
  const std::string& screen() const { return screen_; }

 private:
  // False once the program's side of the terminal is closed, or at the
  // deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // The time left is worked out again on each pass, so an interrupted poll does not start the
      // limit anew. Less than a whole millisecond rounds down to 0 and counts as the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[4096];
      // A hang-up also makes poll return, so the read decides: it hands over remaining output
      // first and fails only when there is none.
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EIO: no one holds the terminal any more
      screen_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  int master_ = -1;
  // Positive only while there is a child to reap.
  pid_t pid_ = -1;
  std::string screen_;
  // Index into `screen_` just past the last match. It stays valid because `screen_` only grows.
  std::size_t seen_ = 0;
};

class FakeCliProvision : public ::testing::Test {
 protected:
  FakeCliProvision() { env.set("HOME", tmp.path().string()); }

  std::vector<std::string> list_args(const fs::path& file) const {
    return {"provision", "--list", "--config", file.string(), "--target", "qemux86-64", "--output", "json"};
  }

  // The order of these members matters: `cli` is built from `env` and `tmp`, so both come before
  // it.
  TempDir tmp;
  ScopedEnv env;
  FakeCliScenario cli{env, tmp / "scenario"};
};

TEST_F(FakeCliProvision, ListsOneProfilePerNameWithTheFirstAsDefault) {
  // Without profiles the reply has no "default" key at all, rather than an empty one.
  struct Case {
    const char* what;
    std::string yaml;
    std::string reply;
  } cases[] = {
      {"a list of names", "name: demo\nprovision_profiles:\n  - sd-card\n  - 'usb'\n",
       R"({"profiles":[{"name":"sd-card","fields":[]},{"name":"usb","fields":[]}],"default":"sd-card"})"},
      {"a flow list", "provision_profiles: [usb]\n", R"({"profiles":[{"name":"usb","fields":[]}],"default":"usb"})"},
      {"no profiles", "name: demo\n", R"({"profiles":[]})"},
  };
  for (const auto& c : cases) {
    const auto file = tmp.write("demo/lunaric.yaml", c.yaml);
    auto o = run_without_input(list_args(file));
    ASSERT_EQ(o.code, 0) << c.what << ": " << o.err;
    // ordered_json keeps the keys in the order they were printed, so the comparison checks that
    // order too and leaves out only the whitespace. The final newline, which parsing skips, has
    // its own check below.
    EXPECT_EQ(nlohmann::ordered_json::parse(o.out).dump(), c.reply) << c.what;
    EXPECT_TRUE(o.out.ends_with("}\n")) << c.what;
  }
}

TEST_F(FakeCliProvision, FollowsItsSettingsAndRefusesWhatItCannotAnswer) {
  const auto file = tmp.write("demo/lunaric.yaml", "provision_profiles: [sd]\n");
  // Compared byte for byte, so the two-space indentation and the `[]` on one line are part of what
  // is expected.
  const std::string reply =
      "{\n  \"profiles\": [\n    {\n      \"name\": \"sd\",\n      \"fields\": []\n    }\n  ],\n"
      "  \"default\": \"sd\"\n}\n";
  struct Case {
    const char* what;
    // The case with its own output names a project file that does not exist and still gets its
    // text, so that setting takes effect without the file. Its value holds a backslash and an "n",
    // as a raw string does, and is expected back as a real line break.
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"the reply", {}, list_args(file), 0, reply, ""},
      {"an exit code after the reply", {{"provision.exit", "3"}}, list_args(file), 3, reply, ""},
      {"its own output instead",
       {{"provision.output", R"(note\n{"profiles":[]})"}, {"provision.exit", "2"}},
       list_args(tmp / "none.yaml"),
       2,
       "note\n{\"profiles\":[]}",
       ""},
      {"a project file that cannot be read",
       {},
       list_args(tmp / "none.yaml"),
       1,
       "",
       "Error: failed to read " + (tmp / "none.yaml").string() + ": No such file or directory\n"},
      {"no --target",
       {},
       {"provision", "--list", "--config", file.string(), "--output", "json"},
       2,
       "",
       "error: provision needs --list --config FILE --target T --output json\n"},
      {"an unknown argument",
       {},
       {"provision", "--list", "--all"},
       2,
       "",
       "error: unexpected argument '--all' for provision\n"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    auto o = run_without_input(c.args);
    EXPECT_EQ(o.code, c.code) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
    // Settings outlive a run, so each case clears its own; the checks above are EXPECTs, which do
    // not leave the loop before this line.
    for (const auto& [name, value] : c.settings) cli.unset(name);
  }
}

TEST_F(FakeCliProvision, AsksItsQuestionsOnItsTerminalAndFollowsTheAnswers) {
  constexpr const char* kDevice = "Device to flash [/dev/sdX]: ";
  constexpr const char* kProceed = "Proceed? [y/N] ";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> settings;
    // The keys of an entry are typed only after its prompt has appeared. "\x04" at the device
    // question must end the run there, which is why "Proceed?" is among the texts that must not
    // show.
    std::vector<std::pair<const char*, const char*>> dialogue;  // wait for the prompt, then type
    int code;
    // Looked for anywhere on the screen, in no particular order.
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      {"a device and yes",
       {},
       {{kDevice, "/dev/sdb\r"}, {kProceed, "y\r"}},
       0,
       {"Target:  qemux86-64", "Profile: sd-card", "BOARD=rev b", "URL=http://x/?a=b",
        "[/dev/sdX]: /dev/sdb",  // the terminal's echo
        "Flashing /dev/sdb\u2026", "\r  writing image", "\x1b[32m", "Provisioned."},
       {"Aborted"}},
      {"the default device and yes", {}, {{kDevice, "\r"}, {kProceed, "Yes\r"}}, 0, {"Flashing /dev/sdX"}, {}},
      {"no", {}, {{kDevice, "/dev/sdb\r"}, {kProceed, "n\r"}}, 1, {"Aborted by user."}, {"Flashing"}},
      {"just Enter at the confirmation", {}, {{kDevice, "\r"}, {kProceed, "\r"}}, 1, {"Aborted by user."},
       {"Flashing"}},
      {"the end of input", {}, {{kDevice, "\x04"}}, 1, {"Aborted by user."}, {"Proceed?", "Flashing"}},
      {"Ctrl-C at a question", {}, {{kDevice, "/dev/sdb\r"}, {kProceed, "\x03"}}, 130, {"^C Interrupted"},
       {"Flashing", "Aborted"}},
      {"Ctrl-C while flashing",
       {{"provision.run.ms", "60000"}},
       {{kDevice, "\r"}, {kProceed, "y\r"}, {"writing image", "\x03"}},
       130,
       {"^C Interrupted"},
       {"Provisioned."}},
      {"a flash that fails",
       {{"provision.run.exit", "5"}},
       {{kDevice, "\r"}, {kProceed, "y\r"}},
       5,
       {"ERROR: failed to write the image to /dev/sdX"},
       {"Provisioned."}},
  };
  for (const auto& c : cases) {
    // Set before the case's own settings so that they can override it: the Ctrl-C case makes the
    // flash take 60000 ms, far beyond the ten-second limit, so a program that ignored the key
    // would give -1 instead of 130.
    cli.set("provision.run.ms", "0");
    for (const auto& [name, value] : c.settings) cli.set(name, value);
    // "rev b" has a space and the URL a second "=": both values must come through whole, split
    // from their names at the first "=".
    OnTerminal terminal({"provision", "--target", "qemux86-64", "--profile", "sd-card", "--env", "BOARD=rev b",
                         "--env", "URL=http://x/?a=b"});
    for (const auto& [prompt, keys] : c.dialogue) {
      // An ASSERT, since later prompts would each use up the full limit too. Leaving the test
      // destroys `terminal`, which kills the program.
      ASSERT_TRUE(terminal.wait_for(prompt)) << c.what << ": no " << prompt << " in " << terminal.screen();
      terminal.type(keys);
    }
    // This has to come before the screen checks: it collects what the program printed after the
    // last prompt.
    EXPECT_EQ(terminal.finish(), c.code) << c.what << ": " << terminal.screen();
    for (const auto& text : c.shown)
      EXPECT_NE(terminal.screen().find(text), std::string::npos) << c.what << ": no " << text;
    for (const auto& text : c.not_shown)
      EXPECT_EQ(terminal.screen().find(text), std::string::npos) << c.what << ": " << text;
    for (const auto& [name, value] : c.settings) cli.unset(name);
  }
}

TEST_F(FakeCliProvision, RunsWithoutQuestionsWhenToldAndRefusesBadArguments) {
  cli.set("provision.run.ms", "0");
  auto o = run_without_input({"provision", "--target", "rpi4", "--runtime", "dev"});
  EXPECT_EQ(o.code, 1) << "stdin at its end counts as no";
  EXPECT_TRUE(o.out.ends_with("Aborted by user.\n")) << o.out;

  // Stays set for the rest of the test, so the refusals below are checked with the questions
  // turned off.
  cli.set("provision.run.no-prompt");
  o = run_without_input({"provision", "--target", "rpi4", "--runtime", "dev", "--env", "A=1"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The two lines are matched as one text, so nothing may stand between them; no profile was given
  // and none is shown.
  EXPECT_NE(o.out.find("Target:  rpi4\nRuntime: dev\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  A=1\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("Device to flash"), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with("Provisioned.\n")) << o.out;

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no target", {"provision", "--profile", "sd"},
       "error: provision needs --target T (or --list --config FILE --target T --output json)\n"},
      {"an unknown argument",
       {"provision", "--target", "t", "--yes"},
       "error: unexpected argument '--yes' for provision\n"},
      {"an --env without a name", {"provision", "--target", "t", "--env", "=1"},
       "error: invalid value '=1' for '--env': expected NAME=VALUE\n"},
      {"an --env without a value", {"provision", "--target", "t", "--env", "A"},
       "error: invalid value 'A' for '--env': expected NAME=VALUE\n"},
  };
  for (const auto& c : cases) {
    o = run_without_input(c.args);
    // Code 2 tells a refused command line from the 1 of an answer of no, and the empty stdout
    // shows that the refusal comes before any output.
    EXPECT_EQ(o.code, 2) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
  }
}

}  // namespace
}  // namespace core::projects
