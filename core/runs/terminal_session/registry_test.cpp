/*
 * Drives a TerminalRegistry end to end with real child processes, socat device pairs for serial
 * lines, and scripts on PATH in place of ssh and the container engines. The tests open sessions
 * through a Fixture, then check three places against each other: the table, the handles handed
 * out, and what reached the scripts or the serial monitor registry. Coroutines are run to their
 * result with fixtures::run or finish, and a refusal comes back as text through open_error or
 * reconnect_error so that it can be compared whole. Because children and devices act on their own
 * time, a test first waits on a session's state or output and asserts afterwards.
 */
#include "core/runs/terminal_session/registry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/devices/serial_monitor/serial_monitor.hpp"
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"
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
using serial_monitor::SerialState;
using serial_monitor_registry::SerialMonitorRegistry;
using test_support::finish;
using test_support::ScopedEnv;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

// A registry over a serial monitor registry of its own, with `ssh`, `docker`
// and `podman` stand-ins first on PATH: ssh prints its arguments and exits
// 9; the engines log their calls to engines.log.
struct Fixture {
  // Members are destroyed in reverse order, so both registries are gone before env, and the
  // directory that holds the scripts goes last.
  TempDir dir;
  ScopedEnv env;
  std::shared_ptr<SerialMonitorRegistry> serial = std::make_shared<SerialMonitorRegistry>();
  std::shared_ptr<TerminalRegistry> terminals = TerminalRegistry::with_serial_registry(serial);

  // PATH is replaced rather than extended: the directory with the scripts comes first, and
  // /usr/bin and /bin stay so that bash and the tools the scripts call are still found.
  Fixture() {
    // The exit status 9 lets a test recognise this script's end as closed(9), and TERM is printed
    // to show the environment the child was given.
    fixtures::write_script(dir, "bin/ssh", "echo \"ssh-args:$*|TERM=$TERM\"; exit 9\n");
    fixtures::write_engine(dir, "docker");
    fixtures::write_engine(dir, "podman");
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  // The sessions give up their monitors first; what the serial registry still lists after that was
  // opened by a test directly and is closed by hand.
  ~Fixture() {
    finish(terminals->close_all());
    for (auto& [path, monitor] : finish(serial->list())) monitor->close();
  }

  // The port is text, not a number, so that a test can write the file with or without a trailing
  // newline. Calling this again overwrites the key and the port.
  std::filesystem::path vm_dir(const std::string& port) {
    dir.write("vm/ssh-key", "key");
    dir.write("vm/ssh-port", port);
    return dir / "vm";
  }
  // The empty default for vm is enough for serial requests and for ssh to a host; only the "vm"
  // target needs a directory from vm_dir.
  TerminalRegistry::Opened open(OpenRequest request, std::filesystem::path vm = {}) {
    return fixtures::run(terminals->open(std::move(request), std::move(vm)));
  }
  // The OpenError's text, or "opened".
  std::string open_error(OpenRequest request, std::filesystem::path vm = {}) {
    // Only OpenError becomes text. Another exception passes through and fails the test instead of
    // looking like a refusal.
    try {
      open(std::move(request), std::move(vm));
    } catch (const OpenError& e) {
      return e.what();
    }
    return "opened";
  }
  // Success gives a text as well, so a reconnect that should have been refused shows up as a plain
  // mismatch.
  std::string reconnect_error(SessionId id, std::filesystem::path vm = {}) {
    try {
      fixtures::run(terminals->reconnect(id, std::move(vm)));
    } catch (const OpenError& e) {
      return e.what();
    }
    return "reconnected";
  }
  std::vector<std::string> engine_calls() { return fixtures::lines_of(dir / "engines.log"); }
};

// Fields left out stay nullopt, which is a different input from a blank string; the refusal cases
// pass both and expect the same answer.
OpenRequest ssh_request(std::string target, std::optional<std::string> host = {}, std::optional<std::uint16_t> port = {},
                        std::optional<std::string> user = {}) {
  return {SshOpenRequest{std::move(target), std::move(host), port, std::move(user)}};
}

OpenRequest serial_request(std::string path, std::optional<std::uint32_t> baud = {}) {
  return {SerialOpenRequest{std::move(path), baud}};
}

// The two flags keep startup files from adding output or delays, and the script travels as a
// single argument after -c, so it needs no extra quoting.
PtyCommand bash_command(std::string script) { return {.program = "bash", .args = {"--norc", "--noprofile", "-c", std::move(script)}}; }

bool connected(const SessionState& s) { return s == SessionState::connected(); }

// The longer prefix has to win: taking "/dev/" off "/dev/tty.usbserial-1410" first would leave
// "tty.usbserial-1410". A path that is nothing but a prefix gives an empty label, and a path
// outside /dev is left whole.
TEST(SerialDisplayName, DropsTheDevicePrefix) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/dev/ttyUSB0", "ttyUSB0"},
      {"/dev/tty.usbserial-1410", "usbserial-1410"},
      {"/dev/serial/by-id/usb-FTDI", "serial/by-id/usb-FTDI"},
      {"/dev/tty.", ""},
      {"/dev/", ""},
      {"/tmp/ttyV0", "/tmp/ttyV0"},
      {"ttyS0", "ttyS0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::serial_display_name(c.path), c.name) << c.path;
}

TEST(TerminalRegistry, RefusesBadSshRequestsAndRegistersNothing) {
  Fixture f;
  // This directory has no key or port file, so the "vm" target must fail as not installed even
  // though that case also names a host.
  TempDir empty_vm;
  struct Case {
    const char* name;
    OpenRequest request;
    std::string error;
  } cases[] = {
      {"another target without a host", ssh_request("custom"),
       "unsupported ssh target \"custom\" (only \"vm\" is supported)"},
      {"another target with a blank host", ssh_request("custom", " \t"),
       "unsupported ssh target \"custom\" (only \"vm\" is supported)"},
      {"the target is case-sensitive", ssh_request("VM"), "unsupported ssh target \"VM\" (only \"vm\" is supported)"},
      {"VM not installed", ssh_request("vm", "ignored.example"), "VM is not installed"},
      {"a host that is an option", ssh_request("custom", "-oProxyCommand=x"), "invalid ssh host \"-oProxyCommand=x\""},
      {"a user that is an option", ssh_request("custom", "h", 22, " -l"), "invalid ssh host \"-l\""},
  };
  // The user " -l" is reported as "-l", which shows that blanks are trimmed before the check for a
  // leading dash; checking first would let an option through to ssh.
  for (const auto& c : cases) EXPECT_EQ(f.open_error(c.request, empty_vm.path()), c.error) << c.name;
  EXPECT_EQ(f.terminals->size(), 0u);

  // A program that cannot be started fails later than a bad request, in the spawn itself, so this
  // covers the other way an open can end without an entry. The PTY's own text follows the "spawn
  // failed: " prefix.
  try {
    fixtures::run(f.terminals->open_command("gone", {.program = (f.dir / "no-such-program").string()}));
    ADD_FAILURE() << "spawned";
  } catch (const OpenError& e) {
    EXPECT_EQ(std::string(e.what()), "spawn failed: spawn: Unable to spawn " + (f.dir / "no-such-program").string() +
                                         " because it does not exist");
    EXPECT_EQ(e.kind(), OpenError::Kind::Spawn);
  }
  EXPECT_EQ(f.terminals->size(), 0u);
}

TEST(TerminalRegistry, OpensSshSessionsWithTheirLabels) {
  Fixture f;
  struct Case {
    const char* name;
    OpenRequest request;
    const char* label;
    // False for the VM alone: its command is built anew at each reconnect because the port may
    // have changed, whereas a host's command is kept and run again.
    bool kept_command;
    // The text runs from "ssh-args:" to the TERM value, so it fixes the whole argument list: an
    // extra, missing or reordered option breaks the match.
    std::string args;
  } cases[] = {
      {"the VM, any host ignored", ssh_request("vm", "elsewhere", 2200, "me"), "lunaric-vm", false,
       "ssh-args:-tt -p 2222 -i " + (f.dir / "vm/ssh-key").string() +
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=15 -o LogLevel=ERROR -o "
           "ServerAliveInterval=15 -o ServerAliveCountMax=3 root@127.0.0.1|TERM=xterm-256color"},
      {"a host with a user, blanks trimmed", ssh_request("custom", "  192.168.1.20 ", 2222, " root "),
       "root@192.168.1.20", true,
       "ssh-args:-tt -p 2222 -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15 -o LogLevel=ERROR -o "
       "ServerAliveInterval=15 -o ServerAliveCountMax=3 root@192.168.1.20|TERM=xterm-256color"},
      {"a host without a port or user", ssh_request("lab", "pi.local", std::nullopt, "  "), "pi.local", true,
       "ssh-args:-tt -p 22 -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15 -o LogLevel=ERROR -o "
       "ServerAliveInterval=15 -o ServerAliveCountMax=3 pi.local|TERM=xterm-256color"},
  };
  // The newline after the port must not reach ssh; the expected arguments have a plain "-p 2222".
  const auto vm = f.vm_dir("2222\n");
  for (const auto& c : cases) {
    auto [id, session] = f.open(c.request, vm);
    EXPECT_EQ(session.label(), c.label) << c.name;
    EXPECT_EQ(session.kind(), SessionKind::Ssh) << c.name;
    EXPECT_EQ(session.command().has_value(), c.kept_command) << c.name;
    EXPECT_FALSE(session.teardown()) << c.name;
    auto out = session.subscribe_output();
    // TERM is the last thing on the script's line, so once it has been seen the arguments before
    // it have arrived too.
    EXPECT_NE(wait_output(out, "TERM=xterm-256color").find(c.args), std::string::npos) << c.name;
    auto found = finish(f.terminals->get(id));
    ASSERT_TRUE(found) << c.name;
    // The handle from get is a copy, so it is compared by the child it refers to and not by its
    // address.
    EXPECT_TRUE(found->pty()->same_as(*session.pty())) << c.name;
  }
  // The scripts exit right after printing, but a child's end does not take its entry out of the
  // table.
  EXPECT_EQ(f.terminals->size(), 3u);
}

TEST(TerminalRegistry, GetAndCloseByIdInAnyForm) {
  Fixture f;
  // The child would run for 30 seconds, so an end seen within this test comes from close and not
  // from the script finishing.
  auto [id, session] = fixtures::run(f.terminals->open_command("shell", bash_command("sleep 30")));
  EXPECT_EQ(session.kind(), SessionKind::Command);
  EXPECT_EQ(session.label(), "shell");
  std::string upper = id.text();
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto found = finish(f.terminals->get(SessionId::parse(upper)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label(), "shell");

  finish(f.terminals->close(SessionId::parse(upper)));
  EXPECT_FALSE(finish(f.terminals->get(id)));
  EXPECT_EQ(f.terminals->size(), 0u);
  finish(f.terminals->close(id));  // twice: nothing
  // An id that was never in the table is ignored just like one that has already been closed.
  finish(f.terminals->close(SessionId::create()));
  // A handle copied out earlier still reaches its (now closing) child.
  EXPECT_TRUE(wait_closed(session.subscribe_state()).is_closed());
  EXPECT_FALSE(finish(f.terminals->get(id)));
}

TEST(TerminalRegistry, ReconnectRespawnsOnlyAFinishedChild) {
  Fixture f;
  // The child prints its process id and then blocks in read, so it stays alive until the test
  // sends a newline, and each respawn prints a line of its own.
  auto [id, session] = fixtures::run(f.terminals->open_command("once", bash_command("echo run-$$; read line")));
  auto out = session.subscribe_output();
  ASSERT_NE(wait_output(out, "run-").find("run-"), std::string::npos);

  // Still running: the same child.
  auto same = fixtures::run(f.terminals->reconnect(id, {}));
  EXPECT_TRUE(same.pty()->same_as(*session.pty()));

  // The newline satisfies read, which is the script's last command, so bash ends with its status
  // 0.
  ASSERT_TRUE(finish(session.write("\n")));
  ASSERT_EQ(wait_closed(session.subscribe_state()), SessionState::closed(0));
  auto fresh = fixtures::run(f.terminals->reconnect(id, {}));
  // The old handle keeps the finished child; only the table's entry and the returned session move
  // to the new one.
  EXPECT_FALSE(fresh.pty()->same_as(*session.pty()));
  EXPECT_EQ(fresh.label(), "once");
  EXPECT_EQ(fresh.kind(), SessionKind::Command);
  // A respawn starts again from connecting and does not carry over the closed(0) of the child
  // before it.
  EXPECT_EQ(fresh.state(), SessionState::connecting());
  auto again = fresh.subscribe_output();
  EXPECT_NE(wait_output(again, "run-").find("run-"), std::string::npos);
  auto found = finish(f.terminals->get(id));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->pty()->same_as(*fresh.pty()));

  const auto unknown = SessionId::create();
  EXPECT_EQ(f.reconnect_error(unknown), "no session " + unknown.text());
}

TEST(TerminalRegistry, ReconnectingTheVmReadsItsPortAgain) {
  Fixture f;
  const auto vm = f.vm_dir("2222");
  auto [id, session] = f.open(ssh_request("vm"), vm);
  EXPECT_FALSE(session.command());
  auto out = session.subscribe_output();
  EXPECT_NE(wait_output(out, "TERM=").find("-p 2222"), std::string::npos);
  // The child has to be finished first, since reconnecting a running one would hand back the same
  // session without reading the port file.
  ASSERT_EQ(wait_closed(session.subscribe_state()), SessionState::closed(9));

  f.dir.write("vm/ssh-port", "3333\n");  // the VM came back on another port
  auto fresh = fixtures::run(f.terminals->reconnect(id, vm));
  EXPECT_EQ(fresh.label(), "lunaric-vm");
  EXPECT_EQ(fresh.kind(), SessionKind::Ssh);
  EXPECT_FALSE(fresh.command());
  auto again = fresh.subscribe_output();
  EXPECT_NE(wait_output(again, "TERM=").find("-p 3333"), std::string::npos);
  ASSERT_TRUE(wait_closed(fresh.subscribe_state()).is_closed());

  // The command is rebuilt before the entry is touched, so a missing port file makes reconnect
  // throw and leaves the table with the last child, finished as it is.
  std::filesystem::remove(vm / "ssh-port");
  EXPECT_EQ(f.reconnect_error(id, vm), "VM ssh port file is missing (is the VM running?)");
  auto kept = finish(f.terminals->get(id));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->pty()->same_as(*fresh.pty()));
}

TEST(TerminalRegistry, ConcurrentReconnectsReplaceTheEntryOnce) {
  Fixture f;
  // The order in which the two reconnects interleave differs from run to run, so the race is
  // repeated.
  for (int round = 0; round < 10; ++round) {
    auto [id, session] = fixtures::run(f.terminals->open_command("racer", bash_command("exit 0")));
    ASSERT_TRUE(wait_closed(session.subscribe_state()).is_closed());
    // Both are started on the executor before either result is awaited; waiting for the first here
    // would run them one after the other.
    auto first = rt::asio::co_spawn(rt::executor(), fixtures::as_optional(f.terminals->reconnect(id, {})),
                                    rt::asio::use_future);
    auto second = rt::asio::co_spawn(rt::executor(), fixtures::as_optional(f.terminals->reconnect(id, {})),
                                     rt::asio::use_future);
    std::vector<Session> won;
    std::vector<std::string> lost;
    for (auto* fut : {&first, &second}) {
      // The time limit turns a deadlock between the two reconnects into a failed test instead of a
      // hang.
      ASSERT_EQ(fut->wait_for(20s), std::future_status::ready);
      try {
        // An OpenError thrown inside the coroutine is rethrown by get(), which is how a loser ends
        // up in the other list.
        won.push_back(*fut->get());
      } catch (const OpenError& e) {
        lost.push_back(e.what());
      }
    }
    auto entry = finish(f.terminals->get(id));
    ASSERT_TRUE(entry);
    // One or two may win. If both find the same finished child, the second to replace it loses; if
    // one runs after the other, it gets the running child back or, as "exit 0" ends at once,
    // respawns again. Two winners can therefore hold different children, of which the earlier must
    // be finished.
    ASSERT_FALSE(won.empty()) << round;
    // Whoever won holds what the table holds; a loser names the id.
    for (const auto& s : won) EXPECT_TRUE(s.pty()->same_as(*entry->pty()) || s.pty()->is_finished()) << round;
    EXPECT_TRUE(won.front().pty()->same_as(*entry->pty()) || won.back().pty()->same_as(*entry->pty())) << round;
    for (const auto& text : lost)
      EXPECT_EQ(text, "session " + id.text() + " was closed or reconnected again during reconnect") << round;
    // Whichever way the race went, the original child must have been replaced.
    EXPECT_FALSE(entry->pty()->same_as(*session.pty())) << round;
    finish(f.terminals->close(id));
  }
}

TEST(TerminalRegistry, SerialSessionsShareOneMonitorPerPath) {
  Fixture f;
  fixtures::SocatPair device(f.dir);
  ASSERT_TRUE(device.start());
  auto [a, first] = f.open(serial_request(device.device(), 57600));
  // No rate is given here, so the shared monitor has to stay at the 57600 set by the first open.
  auto [b, second] = f.open(serial_request(device.device()));
  EXPECT_EQ(first.kind(), SessionKind::Serial);
  EXPECT_EQ(first.label(), device.device());  // not under /dev: unchanged
  EXPECT_EQ(first.monitor().get(), second.monitor().get());
  EXPECT_EQ(finish(first.monitor()->baud()), 57600u);
  EXPECT_EQ(finish(f.serial->refs(device.device())), 2u);
  EXPECT_EQ(wait_state(second.subscribe_state(), connected), SessionState::connected());

  finish(f.terminals->close(a));
  // Closing one of two sessions takes the count from 2 to 1 and must leave the device running for
  // the other.
  EXPECT_EQ(finish(f.serial->refs(device.device())), 1u);
  EXPECT_EQ(first.monitor()->state(), SerialState::connected());
  auto out = second.subscribe_output();
  ASSERT_TRUE(device.send("for the second tab\n"));
  EXPECT_NE(wait_output(out, "second tab").find("for the second tab"), std::string::npos);

  finish(f.terminals->close(b));
  // refs gives an empty optional once the path has no monitor. A count of 0 would still be truthy
  // here, so this checks that the entry is gone.
  EXPECT_FALSE(finish(f.serial->refs(device.device())));
  EXPECT_EQ(second.monitor()->state(), SerialState::disconnected());
}

TEST(TerminalRegistry, ClosingASerialSessionLeavesANewerMonitorOfItsPathAlone) {
  Fixture f;
  fixtures::SocatPair device(f.dir);
  ASSERT_TRUE(device.start());
  auto [id, session] = f.open(serial_request(device.device()));
  // Keeps the session's first monitor so that the one opened next under the same path can be told
  // apart from it.
  const auto mine = session.monitor();
  // Another surface closes the device for everyone and opens it afresh.
  finish(f.serial->close(device.device()));
  auto newer = finish(f.serial->open(device.device(), std::nullopt));
  ASSERT_NE(newer.get(), mine.get());
  EXPECT_EQ(wait_state(session.subscribe_state(), [](const SessionState& s) { return s == SessionState::disconnected(); }),
            SessionState::disconnected());

  // The path now belongs to a monitor this session never held. Releasing by path alone would take
  // the other holder's count from 1 to 0 and close its device.
  finish(f.terminals->close(id));
  EXPECT_EQ(finish(f.serial->get(device.device())).get(), newer.get());
  EXPECT_EQ(finish(f.serial->refs(device.device())), 1u);
  EXPECT_FALSE(newer->state() == SerialState::disconnected());

  // The same at exit.
  auto [other, again] = f.open(serial_request(device.device()));
  EXPECT_EQ(again.monitor().get(), newer.get());
  finish(f.serial->close(device.device()));
  auto newest = finish(f.serial->open(device.device(), std::nullopt));
  // close_all releases monitors for a whole table at once, so the same rule is checked on that
  // route too.
  finish(f.terminals->close_all());
  EXPECT_EQ(finish(f.serial->get(device.device())).get(), newest.get());
  EXPECT_EQ(finish(f.serial->refs(device.device())), 1u);
}

TEST(TerminalRegistry, ReconnectingASerialSessionReadoptsItsMonitor) {
  Fixture f;
  fixtures::SocatPair device(f.dir);
  ASSERT_TRUE(device.start());
  auto [id, session] = f.open(serial_request(device.device()));
  EXPECT_EQ(wait_state(session.subscribe_state(), connected), SessionState::connected());

  // Its own entry: kept as it is, the device restarted.
  auto same = fixtures::run(f.terminals->reconnect(id, {}));
  EXPECT_EQ(same.monitor().get(), session.monitor().get());
  // Restarting the device must not count as another holder, or closing the session later would
  // leave the monitor open.
  EXPECT_EQ(finish(f.serial->refs(device.device())), 1u);
  EXPECT_EQ(wait_state(session.subscribe_state(), connected), SessionState::connected());

  // Closed under it: taken back in and reopened.
  finish(f.serial->close(device.device()));
  EXPECT_EQ(wait_state(session.subscribe_state(), [](const SessionState& s) { return s == SessionState::disconnected(); }),
            SessionState::disconnected());
  fixtures::run(f.terminals->reconnect(id, {}));
  // The very same monitor is back under its path, so handles copied out earlier, such as session
  // here, come alive again.
  EXPECT_EQ(finish(f.serial->get(device.device())).get(), session.monitor().get());
  EXPECT_EQ(finish(f.serial->refs(device.device())), 1u);
  EXPECT_EQ(wait_state(session.subscribe_state(), connected), SessionState::connected());

  // Another monitor holds the path now: refused.
  finish(f.serial->close(device.device()));
  auto other = finish(f.serial->open(device.device(), std::nullopt));
  EXPECT_EQ(f.reconnect_error(id),
            device.device() + " was reopened by another surface; close this tab and open the device again");
  // The refusal must leave the other surface's monitor in place.
  EXPECT_EQ(finish(f.serial->get(device.device())).get(), other.get());
}

TEST(TerminalRegistry, CloseAllStopsTheContainersOncePerSocketOfLiveTeardowns) {
  struct Case {
    const char* name;
    // An empty optional is a session without a teardown; Teardown{} has one but names no socket,
    // so the engines are called without -H.
    std::vector<std::optional<Teardown>> sessions;  // each a `sleep 30`
    bool end_first;                                 // the children have ended before close_all
    // Compared in order: docker before podman, and /a.sock before /b.sock, although the sessions
    // come out of an unordered map. Three sessions on two sockets make 2 x 2 = 4 calls, not 6.
    std::vector<std::string> calls;                 // when close_all returns
  } cases[] = {
      {"two live QEMU sessions", {Teardown{}, Teardown{}}, false, {"docker|ps|-q|--filter|name=^lunaric-run-", "podman|ps|-q|--filter|name=^lunaric-run-"}},
      {"two sockets",
       {Teardown{"/a.sock"}, Teardown{"/b.sock"}, Teardown{"/a.sock"}},
       false,
       {"docker|-H|unix:///a.sock|ps|-q|--filter|name=^lunaric-run-",
        "podman|-H|unix:///a.sock|ps|-q|--filter|name=^lunaric-run-",
        "docker|-H|unix:///b.sock|ps|-q|--filter|name=^lunaric-run-",
        "podman|-H|unix:///b.sock|ps|-q|--filter|name=^lunaric-run-"}},
      {"a QEMU session that has ended", {Teardown{}}, true, {}},
      {"no teardown", {std::nullopt, std::nullopt}, false, {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case starts with an empty engines.log and its own scripts.
    Fixture f;
    std::vector<Session> sessions;
    for (const auto& t : c.sessions)
      sessions.push_back(
          fixtures::run(f.terminals->open_command_with_teardown("qemu", bash_command(c.end_first ? "exit 3" : "sleep 30"), t)).second);
    if (c.end_first) {
      // Waiting here makes sure close_all meets finished children; one still running would count
      // as live and bring engine calls.
      for (auto& s : sessions) ASSERT_TRUE(wait_closed(s.subscribe_state()).is_closed()) << c.name;
    }
    finish(f.terminals->close_all());
    // Read straight after close_all, before the delayed stops of the single sessions are due, so
    // the log holds only the stop that close_all itself waited for.
    EXPECT_EQ(f.engine_calls(), c.calls) << c.name;
    EXPECT_EQ(f.terminals->size(), 0u) << c.name;
    for (auto& s : sessions) EXPECT_TRUE(wait_closed(s.subscribe_state()).is_closed()) << c.name;
    // Still usable afterwards.
    auto [id, later] = fixtures::run(f.terminals->open_command("later", bash_command("sleep 30")));
    EXPECT_EQ(f.terminals->size(), 1u) << c.name;
    // Each closed live session also stops the containers a while later, on
    // its own (both engines, at its socket); that stop must find this case's
    // engines on PATH, not the next's.
    if (!c.calls.empty()) {
      // Two engines for each session come on top of the calls so far: the two-socket case expects
      // 4 + 2 x 3 = 10, the case of two live sessions 2 + 2 x 2 = 6.
      const std::size_t all_calls = c.calls.size() + 2 * c.sessions.size();
      std::this_thread::sleep_for(Session::kTeardownDelay + 700ms);
      fixtures::wait_for_lines(f.dir / "engines.log", all_calls);
      // Only the number is checked, as the delayed stops run independently and may log in any
      // order.
      EXPECT_EQ(f.engine_calls().size(), all_calls) << c.name;
    }
  }
}

TEST(TerminalRegistry, CloseAllGivesAHungContainerEngineTenSeconds) {
  Fixture f;
  // An engine that never answers.
  fixtures::write_engine(f.dir, "docker", "exec sleep 60");
  auto [id, session] = fixtures::run(f.terminals->open_command_with_teardown("qemu", bash_command("sleep 30"), Teardown{}));
  const auto start = Clock::now();
  // finish gets 60 seconds so that the limit seen here is the one in close_all and not the
  // helper's.
  finish(f.terminals->close_all(), std::chrono::seconds(60));
  const auto took = Clock::now() - start;
  // With a limit of 10 seconds the accepted span is 9.5 to 15. The lower bound shows that the stop
  // was waited for, the upper one that it was then given up.
  EXPECT_GE(took, TerminalRegistry::kContainerStopLimit - 500ms);
  EXPECT_LT(took, TerminalRegistry::kContainerStopLimit + 5s);
  EXPECT_TRUE(wait_closed(session.subscribe_state()).is_closed());
}

}  // namespace
}  // namespace core::terminal_session
