/*
 * Drives Session against real children and a device pair made by the fixtures, with both backends
 * behind the same handle. The serial tests start a monitor, lay a session over it and follow bytes
 * and states through the relay, checking that the session leaves the monitor alone. The PTY tests
 * spawn bash children whose exit codes and output show which signal arrived and which copy reached
 * them. Work is asynchronous throughout, so a test first waits for a state or a piece of output
 * and acts only then.
 */
#include "core/runs/terminal_session/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/devices/serial_monitor/serial_monitor.hpp"
#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::terminal_session {
namespace {

using namespace std::chrono_literals;
using fixtures::wait_closed;
using fixtures::wait_output;
using fixtures::wait_state;
using serial_monitor::SerialMonitor;
using serial_monitor::SerialState;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;

// Looks at the current state before waiting, so a state already reached returns at once. Gives
// false when the channel closes before `expected` shows up.
rt::Task<bool> until_serial(rt::Watch<SerialState>::Receiver rx, SerialState expected) {
  auto s = rx.borrow_and_update();
  while (!(s == expected)) {
    auto next = co_await rx.changed();
    if (!next) co_return false;
    s = *next;
  }
  co_return true;
}

// The 20 s bound keeps a monitor that never gets there from hanging the test.
bool wait_serial(const std::shared_ptr<SerialMonitor>& monitor, SerialState expected) {
  return finish(until_serial(monitor->subscribe_state(), std::move(expected)), 20s);
}

// Callers compare the returned state again, so a wait that ends on some other state fails the
// test.
SessionState wait_for(Session& session, const SessionState& expected) {
  return wait_state(session.subscribe_state(), [&](const SessionState& s) { return s == expected; });
}

// The mapping is not one to one: connecting and waiting for replug both become connecting, so a
// session alone cannot tell a first open from a replug.
TEST(SerialSessionState, MirrorsTheMonitorsState) {
  struct Case {
    SerialState serial;
    SessionState session;
  } cases[] = {
      {SerialState::disconnected(), SessionState::disconnected()},
      {SerialState::connecting(), SessionState::connecting()},
      {SerialState::connected(), SessionState::connected()},
      {SerialState::waiting_for_replug(), SessionState::connecting()},
      {SerialState::error("x"), SessionState::failed("x")},
  };
  for (const auto& c : cases) EXPECT_EQ(session_state_of(c.serial), c.session) << c.serial.kind();
  // Pins the exact JSON text: a failure still carries the exitCode key, as null.
  EXPECT_EQ(nlohmann::ordered_json(session_state_of(SerialState::error("x"))).dump(),
            R"({"kind":"failed","message":"x","exitCode":null})");
}

// Checks one session in both directions, then that its resize and close leave the monitor
// connected.
TEST(SerialSession, RelaysTheDevicesBytesBothWays) {
  TempDir dir;
  fixtures::SocatPair device(dir);
  ASSERT_TRUE(device.start());
  auto monitor = SerialMonitor::start(device.device(), 115200);
  auto session = Session::new_serial(monitor, "ttyX");
  EXPECT_EQ(session.label(), "ttyX");
  EXPECT_EQ(session.kind(), SessionKind::Serial);
  EXPECT_TRUE(session.is_serial());
  EXPECT_FALSE(session.pty());
  EXPECT_FALSE(session.command());
  // The device must be open before anything is sent or written, since a serial write gives false
  // without one.
  EXPECT_EQ(wait_for(session, SessionState::connected()), SessionState::connected());

  // Subscribed before the device sends, so the line cannot pass before anyone listens.
  auto out = session.subscribe_output();
  ASSERT_TRUE(device.send("boot: hello from the board\r\n"));
  EXPECT_NE(wait_output(out, "hello from the board").find("boot: hello from the board"), std::string::npos);

  EXPECT_TRUE(finish(session.write("reset\r")));
  EXPECT_NE(device.receive_until("reset\r").find("reset\r"), std::string::npos);

  // Neither resize nor close touches a shared monitor.
  session.resize(100, 30);
  finish(session.close());
  EXPECT_EQ(monitor->state(), SerialState::connected());
  EXPECT_EQ(session.state(), SessionState::connected());
  monitor->close();
}

// Walks one session through absent, plugged, unplugged, plugged again and closed, without ever
// making a new session.
TEST(SerialSession, FollowsTheMonitorThroughReplugAndClose) {
  TempDir dir;
  fixtures::SocatPair device(dir);
  // The node is not there yet: the monitor waits for it.
  auto monitor = SerialMonitor::start(device.device(), 115200);
  ASSERT_TRUE(wait_serial(monitor, SerialState::waiting_for_replug()));
  auto session = Session::new_serial(monitor, "ttyX");
  // Read without waiting: a new session must start from the monitor's present state, mapped, and
  // not from a default that a later change corrects.
  EXPECT_EQ(session.state(), SessionState::connecting());

  ASSERT_TRUE(device.start());
  EXPECT_EQ(wait_for(session, SessionState::connected()), SessionState::connected());

  // The monitor goes back to waiting for the node, which the session shows as connecting, not as
  // disconnected.
  device.stop();  // unplugged
  EXPECT_EQ(wait_for(session, SessionState::connecting()), SessionState::connecting());
  ASSERT_TRUE(device.start());  // back
  EXPECT_EQ(wait_for(session, SessionState::connected()), SessionState::connected());

  monitor->close();
  EXPECT_EQ(wait_for(session, SessionState::disconnected()), SessionState::disconnected());
}

// A regular file exists but is no serial device, so the monitor ends in an error instead of
// waiting for a replug.
TEST(SerialSession, ShowsAMonitorErrorAsFailed) {
  TempDir dir;
  auto file = dir.write("plain-file", "not a device");
  auto monitor = SerialMonitor::start(file.string(), 115200);
  auto session = Session::new_serial(monitor, "plain-file");
  const auto s = wait_state(session.subscribe_state(),
                            [](const SessionState& s) { return std::holds_alternative<SessionState::Failed>(s.value); });
  const auto dto = s.to_dto();
  EXPECT_EQ(dto.kind, "failed");
  // The monitor's message must arrive in the session's failed state unchanged.
  EXPECT_EQ(SessionState::failed(std::get<SerialState::Error>(monitor->state().value).message), s);
  EXPECT_FALSE(dto.exit_code);
  monitor->close();
}

// The relay guard is shared by the copies, so only the end of the last one may abort the tasks.
// The receivers are taken beforehand and outlive both copies to observe that.
TEST(SerialSession, DroppingEveryCopyStopsItsRelaysOnly) {
  TempDir dir;
  fixtures::SocatPair device(dir);
  ASSERT_TRUE(device.start());
  auto monitor = SerialMonitor::start(device.device(), 115200);
  // Held by pointer so that each copy can be ended at a chosen point.
  auto session = std::make_unique<Session>(Session::new_serial(monitor, "ttyX"));
  EXPECT_EQ(wait_for(*session, SessionState::connected()), SessionState::connected());
  auto out = session->subscribe_output();
  auto state = session->subscribe_state();
  auto copy = std::make_unique<Session>(*session);

  session.reset();
  ASSERT_TRUE(device.send("still relayed\n"));
  EXPECT_NE(wait_output(out, "still relayed").find("still relayed"), std::string::npos);

  copy.reset();  // the last copy: both relays stop, their channels close
  // The text never comes, so this reads away whatever is still queued and lets the recv below meet
  // the closed channel.
  const auto drained = finish(fixtures::read_until(&out, "never sent", 10s), 20s);
  // Two layers of result: an empty outer one means the 10 s ran out, an empty inner one that the
  // channel closed.
  const auto closed = finish(rt::with_timeout(10s, state.changed()), 20s);
  ASSERT_TRUE(closed) << "the session's state channel stayed open";
  EXPECT_FALSE(*closed);
  auto after = finish(rt::with_timeout(10s, out.recv()), 20s);
  ASSERT_TRUE(after) << "the session's output stayed open";
  EXPECT_TRUE(std::holds_alternative<rt::Closed>(*after));

  // The monitor goes on for its other users.
  EXPECT_EQ(monitor->state(), SerialState::connected());
  auto direct = monitor->subscribe_output();
  ASSERT_TRUE(device.send("for the others\n"));
  auto got = finish(rt::with_timeout(10s, direct.recv()), 20s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<serial_monitor::SerialBytes>(*got));
  monitor->close();
}

// The exit code names the signal: 5 for SIGINT, 6 for SIGTERM. "ready" is printed after both traps
// are set, and the short sleeps matter because bash runs a trap only once the foreground command
// has ended.
PtyCommand trapping_child() {
  return {.program = "bash",
          .args = {"--norc", "--noprofile", "-c",
                   "trap 'exit 5' INT; trap 'exit 6' TERM; echo ready; while :; do sleep 0.1; done"}};
}

TEST(PtySession, CloseSignalsAndStopsContainersOnlyWithATeardown) {
  struct Case {
    const char* name;
    std::optional<Teardown> teardown;
    int code;
    std::vector<std::string> engine_calls;
  } cases[] = {
      {"no teardown: SIGTERM, no containers", std::nullopt, 6, {}},
      {"teardown: SIGINT, then the containers", Teardown{}, 5, {"docker|ps|-q|--filter|name=^lunaric-run-"}},
      {"teardown through a socket",
       Teardown{"/run/engine.sock"},
       5,
       {"docker|-H|unix:///run/engine.sock|ps|-q|--filter|name=^lunaric-run-"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fixtures::write_engine(dir, "docker");
    ScopedEnv env;
    // The test's own bin directory comes first, so its docker is found before an installed one.
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    const auto cmd = trapping_child();
    auto session = Session::new_pty("qemu", SessionKind::Command, cmd, c.teardown, TerminalPty::spawn(cmd, 80, 24));
    EXPECT_EQ(session.kind(), SessionKind::Command) << c.name;
    EXPECT_EQ(session.teardown(), c.teardown) << c.name;
    auto out = session.subscribe_output();
    // A signal sent before the traps are in place would end bash without code 5 or 6.
    ASSERT_NE(wait_output(out, "ready").find("ready"), std::string::npos) << c.name;
    finish(session.close());
    finish(session.close());  // a second close adds neither a signal nor a teardown
    EXPECT_EQ(wait_closed(session.subscribe_state()), SessionState::closed(c.code)) << c.name;
    // Waits 500 + 700 = 1200 ms, past the teardown delay, so that an unwanted or repeated engine
    // call would be in the log before it is compared.
    std::this_thread::sleep_for(Session::kTeardownDelay + 700ms);
    fixtures::wait_for_lines(dir / "engines.log", c.engine_calls.size());
    EXPECT_EQ(fixtures::lines_of(dir / "engines.log"), c.engine_calls) << c.name;
  }
}

// The teardown depends on a signal having been sent. This child has already exited with 0 when
// close is called, so the engine log must stay empty even after the delay.
TEST(PtySession, ClosingAnEndedSessionWithATeardownDoesNothing) {
  TempDir dir;
  fixtures::write_engine(dir, "docker");
  ScopedEnv env;
  env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  const PtyCommand cmd{.program = "bash", .args = {"--norc", "--noprofile", "-c", "exit 0"}};
  auto session = Session::new_pty("qemu", SessionKind::Command, cmd, Teardown{}, TerminalPty::spawn(cmd, 80, 24));
  EXPECT_EQ(wait_closed(session.subscribe_state()), SessionState::closed(0));
  finish(session.close());
  std::this_thread::sleep_for(Session::kTeardownDelay + 700ms);
  EXPECT_TRUE(fixtures::lines_of(dir / "engines.log").empty());
  EXPECT_EQ(session.state(), SessionState::closed(0));
}

TEST(PtySession, CopiesShareTheChildAndWithPtyKeepsTheRest) {
  const PtyCommand cmd{.program = "bash", .args = {"--norc", "--noprofile", "-c", "read line; echo \"got:$line\""}};
  // The kind is only carried along: the child is a plain bash although the session says Ssh.
  auto session = Session::new_pty("shell", SessionKind::Ssh, cmd, std::nullopt, TerminalPty::spawn(cmd, 80, 24));
  auto copy = session;
  auto out = session.subscribe_output();
  // Written through one copy and read through the other, which works only if both reach the same
  // child.
  EXPECT_TRUE(finish(copy.write("typed\n")));
  EXPECT_NE(wait_output(out, "got:typed").find("got:typed"), std::string::npos);
  EXPECT_EQ(wait_closed(copy.subscribe_state()), SessionState::closed(0));

  auto again = session.with_pty(TerminalPty::spawn(cmd, 80, 24));
  EXPECT_EQ(again.label(), "shell");
  EXPECT_EQ(again.kind(), SessionKind::Ssh);
  EXPECT_EQ(again.command()->args, cmd.args);
  EXPECT_FALSE(again.teardown());
  EXPECT_FALSE(again.pty()->same_as(*session.pty()));
  EXPECT_TRUE(copy.pty()->same_as(*session.pty()));
  // The state belongs to the PTY, not to the session's kept fields: the old one has closed with 0
  // while the new one starts over.
  EXPECT_EQ(again.state(), SessionState::connecting());
  // The second child is still waiting in `read`, so it has to be closed; only the fact that it
  // ended is checked, not its code.
  finish(again.close());
  EXPECT_TRUE(wait_closed(again.subscribe_state()).is_closed());
}

}  // namespace
}  // namespace core::terminal_session
