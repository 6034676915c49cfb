/*
 * Runs run_remote against a shell script that plays ssh in a temporary directory, so no VM is
 * needed. RemoteBed holds the port file, the key, the fake ssh and a log subscription; its run()
 * turns a call into an Outcome and logged() drains the log lines. Each test then checks result,
 * error text and log together, since the three must agree for every kind of ending.
 */
#include "core/agent/control/run_remote.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "support/vm_fixture.hpp"

namespace core::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::models::LogLevel;
using core::tessarine::TessarineError;
using test_support::finish;
using test_support::TempDir;
using test_support::process_gone;

// A VM whose ssh is a stand-in: it notes its arguments, one per line, and
// runs the last one (the script) with sh, standard streams passed through.
struct RemoteBed {
  // Declared first: the paths below are built from it while the members are initialised in order,
  // and its files must outlast them.
  TempDir dir;
  tessarine::TessarinePaths paths{.ssh_key = dir / "ssh-key", .ssh_port = dir / "ssh-port",
                                  .infra_ssh_port = dir / "infra-ssh-port", .session_id_file = dir / "session-id"};
  rt::Broadcast<models::LoggedEvent>::Sender log = rt::Broadcast<models::LoggedEvent>::channel(64);
  // Subscribed before any run, so that no line sent by run_remote is missed.
  rt::Broadcast<models::LoggedEvent>::Receiver log_rx = log.subscribe();
  fs::path ssh = dir / "ssh";

  RemoteBed() {
    dir.write("ssh-port", "2222\n");
    dir.write("ssh-key", "key");
    // `for a` walks the arguments and leaves the script in `last`. The final exec replaces the
    // fake ssh with the script's shell, so a signal or exit code of the script is that of the
    // process run_remote waits for.
    dir.write("ssh", "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\" >> \"" + (dir / "argv").string() +
                         "\"; last=$a; done\nexec /bin/sh -c \"$last\"\n");
    ::chmod(ssh.c_str(), 0755);
  }

  // `out` is set on success and `error` on a TessarineError; another exception leaves run() and
  // fails the test.
  struct Outcome {
    std::optional<std::string> out;
    std::optional<TessarineError> error;
    std::chrono::steady_clock::duration took{};
  };

  Outcome run(std::optional<std::string> payload, std::string script, RemoteOptions options = {}) {
    // The default program name is swapped for the fake; a test that names another path, such as a
    // missing one, keeps it.
    if (options.ssh_program == "ssh") options.ssh_program = ssh;
    Outcome o;
    const auto started = std::chrono::steady_clock::now();
    try {
      o.out = finish(run_remote(std::move(payload), paths, std::move(script), "step", log, true, options));
    } catch (const TessarineError& e) {
      o.error = e;
    }
    o.took = std::chrono::steady_clock::now() - started;
    return o;
  }

  // The log lines sent so far, as "level message".
  std::vector<std::string> logged() {
    // Reading takes the lines out of the receiver, so a second call returns just what was sent in
    // between.
    std::vector<std::string> lines;
    while (auto r = log_rx.try_recv()) {
      auto* e = std::get_if<models::LoggedEvent>(&*r);
      if (!e) break;
      EXPECT_EQ(e->category, models::LogCategory::Agent);
      lines.push_back((e->level == LogLevel::Error ? "error " : e->level == LogLevel::Info ? "info " : "other ") +
                      e->message);
    }
    return lines;
  }
};

TEST(RunRemote, RunsTheScriptAsRootOverSshWithItsPayload) {
  RemoteBed bed;
  // The spaces around `out` and the line feed in the output show that nothing is trimmed on the
  // way back.
  auto o = bed.run("payload bytes\n", "cat > \"" + (bed.dir / "pushed").string() + "\"; printf ' out \\n'");
  ASSERT_TRUE(o.out) << o.error->what();
  EXPECT_EQ(*o.out, " out \n");  // as it came, untrimmed
  EXPECT_EQ(TempDir::read(bed.dir / "pushed"), "payload bytes\n");
  const std::string argv = TempDir::read(bed.dir / "argv");
  EXPECT_TRUE(argv.starts_with("-p\n2222\n-i\n" + (bed.dir / "ssh-key").string() + "\n")) << argv;
  // The script must come straight after the destination; an argument between them would be run by
  // the remote shell as part of the command.
  EXPECT_NE(argv.find("\nroot@127.0.0.1\ncat > "), std::string::npos) << argv;
  EXPECT_EQ(bed.logged(), std::vector<std::string>{"info step ok"});

  // Without a payload the script's standard input is empty.
  o = bed.run(std::nullopt, "wc -c");
  ASSERT_TRUE(o.out);
  // Compared as a number, because some versions of wc pad their count with spaces.
  EXPECT_EQ(std::stoi(*o.out), 0);
}

TEST(RunRemote, FailuresAreWordedAndLoggedByKind) {
  struct Case {
    const char* what;
    std::optional<std::string> payload;
    std::string script;
    // Rpc marks the case that is meant to succeed; no failing case here uses that kind.
    TessarineError::Kind kind;
    std::string text;
    std::vector<std::string> log;
  } cases[] = {
      {"exit 3, nothing on standard error", std::nullopt, "exit 3", TessarineError::Kind::CommandExited,
       "command exited 3: ", {"error step exit=3: "}},
      {"standard error trimmed", std::nullopt, "printf '\\n  no such unit \\n' >&2; exit 5",
       TessarineError::Kind::CommandExited, "command exited 5: no such unit", {"error step exit=5: no such unit"}},
      {"ended by a signal", std::nullopt, "kill -KILL $$", TessarineError::Kind::CommandExited,
       "command exited -1: ", {"error step exit=-1: "}},
      {"a payload left unread: the exit status tells", std::string(1 << 20, 'y'), "exit 0",
       TessarineError::Kind::Rpc, "", {"info step ok"}},
  };
  // A new bed for each case keeps log lines and recorded arguments of one case out of the next.
  // The unread payload is 1 MiB, more than a pipe usually holds, so writing it meets a reader that
  // has already gone, and exit status 0 must still count as success.
  for (auto& c : cases) {
    RemoteBed bed;
    auto o = bed.run(c.payload, c.script);
    if (c.kind == TessarineError::Kind::Rpc) {
      EXPECT_TRUE(o.out) << c.what << ": " << o.error->what();
    } else {
      ASSERT_TRUE(o.error) << c.what;
      EXPECT_EQ(o.error->kind(), c.kind) << c.what;
      EXPECT_EQ(o.error->what(), c.text) << c.what;
    }
    EXPECT_EQ(bed.logged(), c.log) << c.what;
  }
}

TEST(RunRemote, NeitherAStoppedVmNorAMissingSshIsLogged) {
  RemoteBed stopped;
  // A missing port file is the sign of a stopped VM; the argv file that the fake would have
  // written shows whether ssh was started anyway.
  fs::remove(stopped.dir / "ssh-port");
  auto o = stopped.run(std::nullopt, "exit 0");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), TessarineError::Kind::VmNotRunning);
  EXPECT_STREQ(o.error->what(), "Lunaric VM isn't running. Start the VM and try again.");
  EXPECT_FALSE(fs::exists(stopped.dir / "argv")) << "ssh ran";
  EXPECT_TRUE(stopped.logged().empty());

  RemoteBed no_ssh;
  o = no_ssh.run(std::nullopt, "exit 0", {.ssh_program = no_ssh.dir / "missing"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), TessarineError::Kind::SshLaunch);
  EXPECT_STREQ(o.error->what(), "ssh failed to launch: No such file or directory (os error 2)");
  EXPECT_TRUE(no_ssh.logged().empty());
}

TEST(RunRemote, AHungStepIsEndedWithItsWholeGroupAtTheLimit) {
  RemoteBed bed;
  const auto pid_file = bed.dir / "hung.pid";
  // The sleep runs in the background and notes its own pid, so the test can tell whether a
  // grandchild dies too and not just the shell that waits for it.
  auto o = bed.run(std::nullopt, "sleep 600 & echo $! > \"" + pid_file.string() + "\"; wait", {.limit = 1s});
  ASSERT_TRUE(o.error) << "finished: " << *o.out;
  EXPECT_EQ(o.error->kind(), TessarineError::Kind::TimedOut);
  EXPECT_STREQ(o.error->what(), "command timed out after 1s");
  // Far below the 600 seconds of the sleep, yet wide enough for a slow machine: passing means the
  // limit ended the call.
  EXPECT_LT(o.took, 10s);
  EXPECT_EQ(bed.logged(), std::vector<std::string>{"error step timed out after 1s"});
  // What the step started is gone with it.
  const pid_t hung = std::stoi(TempDir::read(pid_file));
  // A killed process may stay visible until it is reaped, so its end is polled for rather than
  // checked once.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!process_gone(hung) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(hung));
}

TEST(RunRemote, KeepsTheLastBytesOfAStepThatWritesWithoutEnd) {
  RemoteBed bed;
  // 1 MiB of standard error, then the line that says what went wrong.
  auto o = bed.run(std::nullopt, "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'the real cause' >&2; exit 1");
  ASSERT_TRUE(o.error);
  const std::string text = o.error->what();
  EXPECT_TRUE(text.starts_with("command exited 1: ")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("the real cause")) << text.substr(text.size() - 40);
  // The 40 leaves room for the prefix: `command exited 1: ` takes 18 characters, so a full
  // 65536-byte tail gives at most 65554, within the allowed 65576.
  EXPECT_LE(text.size(), kRemoteStreamTail + 40);
}

}  // namespace
}  // namespace core::control
