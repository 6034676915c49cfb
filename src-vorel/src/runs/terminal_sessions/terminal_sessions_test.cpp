/*
 * Drives the terminal session commands against real shells and a scripted CLI, and follows what
 * reaches the pages by recording the emitted events. The fixture builds the application state by
 * hand over a temporary home, with no VM supervisor, and closes all sessions before its members
 * are destroyed. A test sends a command, checks the reply, then waits for output or a state to
 * appear in the recorder, because events arrive on their own schedule and not with the reply.
 */
#include "runs/terminal_sessions/terminal_sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/commands/dispatcher.hpp"
#include "core/foundation/base/base64.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"
#include "runs/project_runs/app_state.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace app::terminal_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::TestCall;

// The terminal events, decoded: each session's output so far and its states.
// Shared with the emitter: a forwarder may still send a session's last
// state after the test has ended.
class Terminals : public std::enable_shared_from_this<Terminals> {
 public:
  // The closure owns a share of the recorder, so it stays valid for as long as a forwarder holds
  // the emitter. The object must already be held by a shared_ptr when this is called, or
  // shared_from_this throws.
  bridges::Emit emit() {
    return [self = shared_from_this()](std::string_view name, const ordered_json& payload) {
      self->record(name, payload);
    };
  }
  void record(std::string_view name, const ordered_json& payload) {
    {
      // Chunks are appended per session, so a text split over two events is still found whole. The
      // lock ends before the waiters are notified, so they do not wake only to block on it.
      std::lock_guard lock(mu_);
      std::string id = payload["sessionId"];
      if (name == "terminal-session-bytes")
        output_[id] += core::decode_base64(payload["b64"].get<std::string>()).value_or("?");
      else if (name == "terminal-session-state")
        states_[id].push_back(payload["state"]["kind"].get<std::string>());
    }
    cv_.notify_all();
  }
  // Looks at all output since the session was opened, so text that came before the call counts at
  // once. Returns false after 20 seconds without a match.
  bool wait_output(const std::string& id, const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return output_[id].find(text) != std::string::npos; });
  }
  // Waits until `text` has come, and `then` after it.
  bool wait_output(const std::string& id, const std::string& text, const std::string& then) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      const auto& out = output_[id];
      // The second search begins where the first match ends, so `then` cannot be satisfied by
      // something printed earlier, such as the prompt before the command.
      const auto at = out.find(text);
      return at != std::string::npos && out.find(then, at + text.size()) != std::string::npos;
    });
  }
  // Only the newest state counts: one that has already been replaced by another does not end the
  // wait.
  bool wait_state(const std::string& id, const std::string& kind) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      auto& s = states_[id];
      return !s.empty() && s.back() == kind;
    });
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(mu_);
    return output_[id];
  }
  std::vector<std::string> states(const std::string& id) {
    std::lock_guard lock(mu_);
    return states_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> output_;
  std::map<std::string, std::vector<std::string>> states_;
};

class TerminalCommands : public ::testing::Test {
 protected:
  TerminalCommands() {
    // A fixed shell and a temporary home keep the user's own shell and its start-up files out of
    // the tests.
    env_.set("HOME", home_.path().string()).set("SHELL", "/bin/bash");
    fs::create_directories(project_);
    state_->vm_dir = home_ / ".lunaric/vm";
    state_->registry = core::terminal_session::TerminalRegistry::with_serial_registry(
        std::make_shared<core::serial_monitor_registry::SerialMonitorRegistry>());
    state_->forwarders = std::make_shared<pty_forward::ForwarderRegistry>();
    state_->emit = terminals_->emit();
    runs_->cli = core::cli::CliRunner::create(test_support::kFakeLunaric);
    app_.manage(state_);
    app_.manage(runs_);
  }
  // The sessions' processes work inside the temporary home, so they are closed here, while the
  // state and the directory still exist; members are destroyed only after this body.
  ~TerminalCommands() override {
    core::rt::block_on([](std::shared_ptr<core::terminal_session::TerminalRegistry> r) -> core::rt::Task<void> {
      co_await r->close_all();
    }(state_->registry));
  }

  vorel::Reply invoke(const std::string& command, json args) {
    TestCall call(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{terminal_sessions::commands()}))
        << command;
    return call.answer(60s);
  }
  json ok(const std::string& command, json args) {
    auto r = invoke(command, std::move(args));
    EXPECT_TRUE(r.ok) << command << ": " << r.body;
    return json::parse(r.body);
  }
  std::string refused(const std::string& command, json args) {
    auto r = invoke(command, std::move(args));
    EXPECT_FALSE(r.ok) << command << ": " << r.body;
    return r.body;
  }
  json keys(const std::string& text) {
    json bytes = json::array();
    // Going through unsigned char keeps bytes above 127 positive, as the command's 8-bit unsigned
    // values require: "x\r" becomes [120, 13].
    for (unsigned char c : text) bytes.push_back(c);
    return bytes;
  }

  // The order of the members matters: the CLI scenario is initialised from the environment and the
  // home directory, so both must be declared before it.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  test_support::FakeCliScenario cli_{env_, home_ / "scenario"};
  fs::path project_ = home_ / "projects/demo";
  std::shared_ptr<Terminals> terminals_ = std::make_shared<Terminals>();
  std::shared_ptr<TerminalSessionsAppState> state_ = std::make_shared<TerminalSessionsAppState>();
  std::shared_ptr<project_runs::ProjectRunsAppState> runs_ = std::make_shared<project_runs::ProjectRunsAppState>();
  vorel::App app_ = test_support::test_app();
};

TEST_F(TerminalCommands, ALocalShellRunsTypedCommandsAndComesBackAfterItExits) {
  auto opened = ok("open_local_shell", {{"directory", project_.string()}});
  EXPECT_EQ(opened["kind"], "command");
  EXPECT_EQ(opened["label"], "Terminal");
  // "connecting", or "connected" when the shell's prompt was read before
  // the reply.
  const std::string first = opened["state"]["kind"];
  EXPECT_TRUE(first == "connecting" || first == "connected") << opened.dump();
  EXPECT_EQ(opened["state"]["message"], nullptr);
  EXPECT_EQ(opened["state"]["exitCode"], nullptr);
  std::string id = opened["sessionId"];
  // The size is set before stty is asked for it below. stty prints rows first, so 100 columns and
  // 30 rows read "30 100".
  EXPECT_EQ(ok("resize_terminal_session", {{"sessionId", id}, {"cols", 100}, {"rows", 30}}), nullptr);

  EXPECT_EQ(ok("terminal_session_input", {{"sessionId", id}, {"bytes", keys("echo cwd=$PWD; stty size\r")}}), true);
  // The terminal's echo of the typed line shows "cwd=$PWD" unexpanded, so this match can come only
  // from the shell having run the command in the project directory.
  EXPECT_TRUE(terminals_->wait_output(id, "cwd=" + project_.string()));
  EXPECT_TRUE(terminals_->wait_output(id, "30 100"));
  EXPECT_TRUE(terminals_->wait_state(id, "connected"));

  EXPECT_EQ(ok("terminal_session_input", {{"sessionId", id}, {"bytes", keys("exit 7\r")}}), true);
  ASSERT_TRUE(terminals_->wait_state(id, "closed"));
  // The ended shell starts again under the same id, its state in the reply
  // read as at the opening.
  auto again = ok("reconnect_terminal_session", {{"sessionId", id}});
  const std::string kind = again["state"]["kind"];
  EXPECT_TRUE(kind == "connecting" || kind == "connected") << again.dump();
  EXPECT_EQ(ok("terminal_session_input", {{"sessionId", id}, {"bytes", keys("echo again\r")}}), true);
  EXPECT_TRUE(terminals_->wait_output(id, "again"));

  EXPECT_EQ(ok("close_terminal_session", {{"sessionId", id}}), nullptr);
  // Closing again is accepted, while input and reconnecting need a live entry and name the missing
  // id.
  EXPECT_EQ(ok("close_terminal_session", {{"sessionId", id}}), nullptr);
  EXPECT_EQ(refused("terminal_session_input", {{"sessionId", id}, {"bytes", keys("x")}}), "no session " + id);
  EXPECT_EQ(refused("reconnect_terminal_session", {{"sessionId", id}}), "no session " + id);
}

// A window dragged to another size sends a resize for every step of the
// drag, each without waiting for the last: the PTY ends at the last size
// sent, which is the size the page draws.
//
// Each drag starts while the shell waits at its prompt: bash's line editor,
// as it gets the terminal ready for a new line, reads the size and sets it
// again, so a resize that lands between the two is undone whoever sent it
// (a bare PTY and bash show the same).
TEST_F(TerminalCommands, ResizesSentAtOnceLeaveThePtyAtTheLastSize) {
  std::string id = ok("open_local_shell", {{"directory", project_.string()}})["sessionId"];
  // A prompt of the test's own; its echo as typed is not the prompt.
  const std::string prompt = "[ready]$ ";
  // The shell joins the two quoted pieces into "[ready]$ ", but the echoed line still has the two
  // quotes in the middle of the word, so the wait below cannot mistake the echo for the prompt.
  EXPECT_EQ(ok("terminal_session_input", {{"sessionId", id}, {"bytes", keys("PS1='[rea''dy]$ '\r")}}), true);
  ASSERT_TRUE(terminals_->wait_output(id, prompt)) << terminals_->output(id);
  commands::CommandTable table{terminal_sessions::commands()};
  for (int round = 0; round < 5; ++round) {
    // The calls are kept until each has its answer, since a whole drag is in flight at once.
    std::vector<std::unique_ptr<TestCall>> calls;
    int cols = 0, rows = 0;
    for (int step = 0; step < 40; ++step) {
      // The rounds use separate ranges of widths, 60 to 99, then 100 to 139, up to 220 to 259, so
      // a size left from an earlier round cannot pass for this one. Round 0 ends at step 39 with
      // 99 columns and 20 + 4 + 0 = 24 rows.
      cols = 60 + round * 40 + step;
      rows = 20 + step % 7 + round;
      calls.push_back(std::make_unique<TestCall>("resize_terminal_session",
                                                 json{{"sessionId", id}, {"cols", cols}, {"rows", rows}}, app_));
      ASSERT_TRUE(commands::invoke_handler(calls.back()->invocation, table));
    }
    // Every resize must be answered before the size is read, or one still queued could change it
    // afterwards.
    for (auto& call : calls) EXPECT_TRUE(call->answer(20s).ok);
    const std::string mark = "size" + std::to_string(round);
    EXPECT_EQ(ok("terminal_session_input", {{"sessionId", id}, {"bytes", keys("echo " + mark + " $(stty size)\r")}}),
              true);
    // For round 0 this looks for "size0 24 99" and a line end. The echoed command holds "$(stty
    // size)" in place of the numbers and does not match. Waiting for the prompt after it makes the
    // next drag start with the shell idle.
    ASSERT_TRUE(terminals_->wait_output(
        id, mark + " " + std::to_string(rows) + " " + std::to_string(cols) + "\r\n", prompt))
        << "round " << round << ": the PTY is not at the last size sent; the terminal showed:\n"
        << terminals_->output(id);
  }
}

TEST_F(TerminalCommands, IdsAndRequestsAreChecked) {
  EXPECT_EQ(refused("close_terminal_session", {{"sessionId", "nope"}}), "invalid session id \"nope\"");
  // A well-formed id that names no session is ignored by a resize, in contrast to the malformed
  // one above.
  EXPECT_EQ(ok("resize_terminal_session",
               {{"sessionId", "00000000-0000-4000-8000-000000000000"}, {"cols", 80}, {"rows", 24}}),
            nullptr);
  EXPECT_EQ(refused("open_terminal_session", {{"request", {{"type", "ssh"}, {"target", "VM"}}}}),
            "unsupported ssh target \"VM\" (only \"vm\" is supported)");
  EXPECT_EQ(refused("open_terminal_session", {{"request", {{"type", "ssh"}, {"target", "vm"}}}}),
            "VM is not installed");
  // Both the directory and the target are bad here, which pins down that the directory is checked
  // first.
  EXPECT_EQ(refused("open_qemu_session", {{"directory", (home_ / "missing").string()}, {"target", "-x"}}),
            "project directory does not exist: " + (home_ / "missing").string());
  EXPECT_EQ(refused("open_qemu_session", {{"directory", project_.string()}, {"target", " -x "}}),
            "invalid target \"-x\"");
  auto targets = ok("list_terminal_targets", json::object());
  // The fixture has no VM supervisor and its home holds no VM files, so the one ssh target is
  // listed with all its flags false.
  EXPECT_EQ(targets["ssh"], json::parse(R"([{"id":"vm","kind":"vm","label":"lunaric-vm","host":"127.0.0.1",
      "user":"root","running":false,"hibernating":false,"available":false}])"));
}

TEST_F(TerminalCommands, AQemuSessionRunsTheCliInTheProject) {
  cli_.set("record", (home_ / "runs.jsonl").string());
  // The closing cat keeps the scripted CLI alive after its greeting, so the session is still open
  // for the input further down.
  cli_.script("when sdk run\nout qemu running\ncat\n");
  auto opened = ok("open_qemu_session", {{"directory", project_.string()}, {"target", " qemux86-64 "},
                                         {"extraArgs", "-m 'a b'"}});
  EXPECT_EQ(opened["label"], "QEMU \u00B7 qemux86-64");
  std::string id = opened["sessionId"];
  EXPECT_TRUE(terminals_->wait_output(id, "qemu running"));
  // The greeting has been seen by now, so the CLI has started and its record can be read. The
  // whole file is parsed as one JSON value, which holds only while there has been a single run.
  auto run = json::parse(test_support::TempDir::read(home_ / "runs.jsonl"));
  EXPECT_EQ(run["args"], json({"sdk", "run", "--target", "qemux86-64", "-iE", "vm", "dev", "-m", "a b"}));
  EXPECT_EQ(run["cwd"], project_.string());
  EXPECT_EQ(ok("terminal_session_input", {{"sessionId", id}, {"bytes", keys("ping\r")}}), true);
  EXPECT_TRUE(terminals_->wait_output(id, "ping"));
  EXPECT_EQ(ok("close_terminal_session", {{"sessionId", id}}), nullptr);
  EXPECT_EQ(refused("terminal_session_input", {{"sessionId", id}, {"bytes", keys("x")}}), "no session " + id);
}

}  // namespace
}  // namespace app::terminal_sessions
