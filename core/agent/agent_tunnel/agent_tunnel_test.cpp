/*
 * Runs AgentTunnel against real child processes. Two tests log in to a local sshd as root and pass
 * data through the forward; the others put shell scripts in place of ssh to control its exit and
 * its standard error or to see its arguments. A test sets up a bed with the port files it needs,
 * switches the tunnel on and waits on the state and log channels for what should appear. State
 * receivers remember what they have seen, so a test that follows several changes keeps a single
 * receiver. Switching off at the end makes the supervisor take its child down.
 */
#include "core/agent/agent_tunnel/agent_tunnel.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/agent/agent_tunnel/test_support/tunnel_fixtures.hpp"
#include "core/runs/terminal_session/test_support/terminal_fixtures.hpp"

namespace core::agent_tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fixtures;
using models::LoggedEvent;
using models::LogLevel;
using terminal_session::fixtures::free_port;
using terminal_session::fixtures::SshServer;

// A stand-in ssh that writes its arguments, one per line, to "{itself}.args"
// and then waits to be killed.
// The arguments land whole: a reader never sees the file half written.
constexpr const char* kRecordArgs =
    "printf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\nexec sleep 300\n";

// Splits without the line breaks. A final break adds no empty entry, so "a\nb\n" gives "a" and
// "b", while empty lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The sshd of a test, with the VM's files of the bed pointing at it. Its
// "VM web port" is a free loopback port where an echo server answers.
struct SshdBed : TunnelBed {
  // dir belongs to the base TunnelBed, so it exists before the server is built and outlives it.
  SshServer server{dir};
  // Picked here but bound only when start() builds the echo server on it.
  std::uint16_t remote_port = free_port();
  std::optional<EchoServer> echo;

  bool start() {
    if (!server.start()) return false;
    // Only the ssh-port file is written, so the sshd tests also go through the fallback for a
    // missing infra file.
    write_port(std::to_string(server.port()) + "\n");
    fs::copy_file(server.client_key(), key());
    // ssh refuses a private key that other users can read, so the copy is limited to its owner.
    fs::permissions(key(), fs::perms::owner_read | fs::perms::owner_write);
    echo.emplace(remote_port);
    return echo->listening();
  }
};

TEST(AgentTunnelSshd, ForwardsToTheVmPortAndStopsAtOnce) {
  if (::getuid() != 0) GTEST_SKIP() << "the tunnel logs in as root; run as root";
  SshdBed bed;
  ASSERT_TRUE(bed.start()) << bed.server.log();
  const std::uint16_t local = free_port();
  auto tunnel = bed.tunnel(local, {.remote_port = bed.remote_port});
  EXPECT_TRUE(is_stopped(tunnel->current()));

  switch_tunnel(tunnel, true);
  auto running = wait_state(tunnel->subscribe(), is_running);
  ASSERT_TRUE(running);
  const auto r = std::get<TunnelRunning>(*running);
  EXPECT_EQ(r.tunnel_port, local);
  ASSERT_GT(r.pid, 0u);
  auto spawned = wait_log(bed.log_rx, message_starts("agent tunnel spawned"));
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->message, fmt::format("agent tunnel spawned pid={} host:127.0.0.1:{} \u2192 vm:127.0.0.1:{}",
                                          r.pid, local, bed.remote_port));
  EXPECT_EQ(spawned->category, models::LogCategory::Agent);
  EXPECT_EQ(spawned->level, LogLevel::Info);
  // No wait is needed: watch_child writes the record before it publishes Running.
  EXPECT_EQ(read_tunnel_record(tunnel->pid_file()), live_process(static_cast<pid_t>(r.pid)));

  // Running says that ssh was spawned, not that it has logged in or listens yet, so passing data
  // is checked separately.
  EXPECT_TRUE(forward_works(local, "through the tunnel")) << bed.server.log();

  switch_tunnel(tunnel, false);
  // Checked without a wait because set_active publishes Stopped itself. The supervisor kills the
  // child on its own time, hence the waits that follow.
  EXPECT_TRUE(is_stopped(tunnel->current()));
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(r.pid)));
  EXPECT_TRUE(tunnels_of(local).empty());
  // The record goes once the child is reaped, a moment after it is gone.
  EXPECT_TRUE(wait_file_gone(tunnel->pid_file()));
  // Checked again after the supervisor's cleanup, to show that its last steps published nothing.
  EXPECT_TRUE(is_stopped(tunnel->current()));
}

TEST(AgentTunnelSshd, AKilledSshIsStartedAgainAfterTheBackoff) {
  if (::getuid() != 0) GTEST_SKIP() << "the tunnel logs in as root; run as root";
  SshdBed bed;
  ASSERT_TRUE(bed.start()) << bed.server.log();
  const std::uint16_t local = free_port();
  // The state channel holds just the latest value, so the backoff must be long enough for the test
  // to see Backoff before the next Running replaces it.
  auto tunnel = bed.tunnel(local, {.remote_port = bed.remote_port, .backoff = 200ms});
  auto rx = tunnel->subscribe();
  switch_tunnel(tunnel, true);
  auto first = wait_state(rx, is_running);
  ASSERT_TRUE(first);
  const auto first_pid = std::get<TunnelRunning>(*first).pid;
  // Data has passed, so the kill below hits an established tunnel and not an ssh that is still
  // logging in.
  ASSERT_TRUE(forward_works(local, "before")) << bed.server.log();

  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
  auto backoff = wait_state(rx, is_backoff);
  ASSERT_TRUE(backoff);
  // A process ended by a signal has no exit code, which is reported as -1.
  EXPECT_EQ(reason_of(*backoff), "ssh exited code=-1");
  auto exited = wait_log(bed.log_rx, message_starts("agent tunnel exited"));
  ASSERT_TRUE(exited);
  // Only the start is compared, as the real ssh may have written to standard error, and that would
  // add a stderr part.
  EXPECT_TRUE(exited->message.starts_with("agent tunnel exited code=-1")) << exited->message;
  EXPECT_EQ(exited->level, LogLevel::Warn);

  auto again = wait_state(rx, is_running);
  ASSERT_TRUE(again);
  // A different pid shows that a second ssh was spawned and that this isn't the first Running seen
  // again.
  EXPECT_NE(std::get<TunnelRunning>(*again).pid, first_pid);
  EXPECT_TRUE(forward_works(local, "after")) << bed.server.log();

  switch_tunnel(tunnel, false);
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(std::get<TunnelRunning>(*again).pid)));
  EXPECT_TRUE(tunnels_of(local).empty());
}

TEST(AgentTunnel, TakesThePortFromTheInfraFileFirst) {
  struct Case {
    const char* name;
    // nullopt leaves the file unwritten, which is a different case from an empty file.
    std::optional<std::string> infra;
    std::optional<std::string> port;
    const char* expected;
  } cases[] = {
      {"infra with blanks and a line break", " \t2222 \n", "2200", "2222"},
      {"infra missing", std::nullopt, "2200", "2200"},
      {"infra letters", "abc", "2200", "2200"},
      {"infra above 65535", "70000", "2200", "2200"},
      {"infra empty, port with a plus", "", "+2201\n", "2201"},
      {"infra two numbers", "22 23", " 2200 ", "2200"},
  };
  // 70000 doesn't fit in 16 bits and "22 23" isn't one number, so both count as no port and the
  // other file's 2200 is used. Surrounding blanks and a leading plus are accepted: "+2201\n" gives
  // 2201.
  for (const auto& c : cases) {
    // A new bed for each case keeps the port files of one case from reaching the next.
    TunnelBed bed;
    if (c.infra) bed.write_infra_port(*c.infra);
    if (c.port) bed.write_port(*c.port);
    auto ssh = bed.script("ssh", kRecordArgs);
    const std::uint16_t local = free_port();
    auto tunnel = bed.tunnel(local, {.ssh_program = ssh, .remote_port = 10961});
    switch_tunnel(tunnel, true);
    ASSERT_TRUE(wait_state(tunnel->subscribe(), is_running)) << c.name;
    // Running is published without waiting for the script to do anything, so the argument file has
    // to be awaited before it is read.
    ASSERT_TRUE(wait_file(fs::path(ssh.string() + ".args"))) << c.name;
    const auto args = lines(test_support::TempDir::read(ssh.string() + ".args"));
    // The whole list is compared, order included. The entries from -p to UserKnownHostsFile come
    // from vm_ssh_identity_args, which ssh_args places between the forward and its own options.
    const std::vector<std::string> expected = {"-N",
                                               "-L",
                                               fmt::format("{}:127.0.0.1:10961", local),
                                               "-p",
                                               c.expected,
                                               "-i",
                                               bed.key().string(),
                                               "-o",
                                               "StrictHostKeyChecking=no",
                                               "-o",
                                               "UserKnownHostsFile=/dev/null",
                                               "-o",
                                               "ServerAliveInterval=30",
                                               "-o",
                                               "ServerAliveCountMax=3",
                                               "-o",
                                               "ExitOnForwardFailure=yes",
                                               "-o",
                                               "LogLevel=INFO",
                                               "root@127.0.0.1"};
    EXPECT_EQ(args, expected) << c.name;
    switch_tunnel(tunnel, false);
  }
}

TEST(AgentTunnel, WithoutAPortFileItBacksOffUntilOneAppears) {
  TunnelBed bed;
  auto ssh = bed.script("ssh", kRecordArgs);
  auto tunnel = bed.tunnel(free_port(), {.ssh_program = ssh, .backoff = 50ms});
  // Subscribed before the switch, so the initial Stopped counts as seen and the first change is
  // the first Backoff.
  auto rx = tunnel->subscribe();
  switch_tunnel(tunnel, true);
  // Every attempt publishes, so each one is a change even with the same reason.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto change = rx.changed();
    auto next = test_support::finish(std::move(change), 30s);
    ASSERT_TRUE(next) << attempt;
    EXPECT_EQ(reason_of(*next), "ssh-port missing") << attempt;
    // Takes whichever log line comes next, so an unexpected line between the attempts makes the
    // comparison below fail.
    auto warned = wait_log(bed.log_rx, [](const LoggedEvent&) { return true; });
    ASSERT_TRUE(warned) << attempt;
    EXPECT_EQ(warned->message, "agent tunnel: ssh-port file missing; backing off");
    EXPECT_EQ(warned->level, LogLevel::Warn);
  }
  // The supervisor reads the port files again on its next pass, so the new port is found without
  // another switch.
  bed.write_port("2200");
  EXPECT_TRUE(wait_state(rx, is_running));
  switch_tunnel(tunnel, false);
}

TEST(AgentTunnel, AFailedSpawnBacksOffWithTheSystemError) {
  TunnelBed bed;
  // Starting a program needs an execute bit even for root, so this case gives the same error
  // whoever runs the test.
  bed.dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    fs::path program;
    const char* reason;
  } cases[] = {
      {"missing program", bed.dir / "no-such-ssh", "No such file or directory (os error 2)"},
      {"not executable", bed.dir / "not-executable", "Permission denied (os error 13)"},
  };
  bed.write_port("2200");
  for (const auto& c : cases) {
    // The cases share one bed and its log receiver. The long backoff keeps a second attempt from
    // adding a failure line that the next case would read as its own.
    auto tunnel = bed.tunnel(free_port(), {.ssh_program = c.program, .backoff = 10s});
    switch_tunnel(tunnel, true);
    auto s = wait_state(tunnel->subscribe(), is_backoff);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(reason_of(*s), c.reason) << c.name;
    auto failed = wait_log(bed.log_rx, message_starts("agent tunnel spawn failed"));
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->message, std::string("agent tunnel spawn failed: ") + c.reason) << c.name;
    EXPECT_EQ(failed->level, LogLevel::Error) << c.name;
    switch_tunnel(tunnel, false);
  }
}

TEST(AgentTunnel, TheExitLineCarriesTheTrimmedStandardError) {
  // 200 lines of three two-byte characters: the joined text is cut after
  // 400 characters, which is not after 400 bytes.
  std::string cut;
  // Each "ééé | " is 6 characters, so 66 of them make 396, and "ééé " adds the last 4 of the 400.
  // The same text is 66 * 9 + 7 = 601 bytes, so a cut by bytes would end much earlier.
  for (int i = 0; i < 66; ++i) cut += "\u00e9\u00e9\u00e9 | ";
  cut += "\u00e9\u00e9\u00e9 ";
  struct Case {
    const char* name;
    std::string body;
    std::string line;
    const char* reason;
  } cases[] = {
      {"four lines", "printf '\\n   Connection refused   \\n\\nbye\\n' >&2\nexit 255\n",
       "agent tunnel exited code=255 stderr=[Connection refused | bye]", "ssh exited code=255"},
      {"killed by a signal, nothing on standard error", "kill -9 $$\n", "agent tunnel exited code=-1",
       "ssh exited code=-1"},
      {"only blank lines", "printf ' \\n\\t\\n' >&2\nexit 3\n", "agent tunnel exited code=3", "ssh exited code=3"},
      {"a leftover holding standard error open", "echo bye >&2\nsleep 300 &\necho $! > \"$0.leftover\"\nexit 255\n",
       "agent tunnel exited code=255 stderr=[bye]", "ssh exited code=255"},
      {"long", "i=0\nwhile [ $i -lt 200 ]; do echo '\u00e9\u00e9\u00e9' >&2; i=$((i+1)); done\nexit 255\n",
       "agent tunnel exited code=255 stderr=[" + cut + "]", "ssh exited code=255"},
  };
  // In the leftover case the background sleep inherits standard error and holds the pipe open, so
  // drain sees no end and the exit line depends on the grace in exit_then_grace. In the signal and
  // blank-line cases no text is left, and the stderr part is missing altogether.
  for (const auto& c : cases) {
    TunnelBed bed;
    bed.write_port("2200");
    auto ssh = bed.script("ssh", c.body);
    auto tunnel = bed.tunnel(free_port(), {.ssh_program = ssh, .backoff = 10s});
    switch_tunnel(tunnel, true);
    auto exited = wait_log(bed.log_rx, message_starts("agent tunnel exited"));
    ASSERT_TRUE(exited) << c.name;
    EXPECT_EQ(exited->message, c.line) << c.name;
    EXPECT_EQ(exited->level, LogLevel::Warn) << c.name;
    // The exit line is logged before Backoff is published, so having the line doesn't mean the
    // state is there yet.
    auto s = wait_state(tunnel->subscribe(), is_backoff);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(reason_of(*s), c.reason) << c.name;
    switch_tunnel(tunnel, false);
    // The supervisor does not kill the group of a child that has been reaped, so the background
    // sleep would run on for up to 300 seconds.
    if (fs::exists(ssh.string() + ".leftover"))
      ::kill(std::stoi(test_support::TempDir::read(ssh.string() + ".leftover")), SIGKILL);
  }
}

TEST(AgentTunnel, KeepsOnlyTheEndOfALongStandardError) {
  TunnelBed bed;
  bed.write_port("2200");
  // "first line", then 1 MiB of other lines.
  auto ssh = bed.script("ssh",
                        "echo 'first line' >&2\n"
                        "head -c 1048576 /dev/zero | tr '\\0' 'x' | fold -w 63 >&2\n"
                        "exit 255\n");
  auto tunnel = bed.tunnel(free_port(), {.ssh_program = ssh, .backoff = 10s});
  switch_tunnel(tunnel, true);
  auto exited = wait_log(bed.log_rx, message_starts("agent tunnel exited"));
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->message.starts_with("agent tunnel exited code=255 stderr=[")) << exited->message;
  // 1 MiB folded at 63 gives 16644 lines of 64 bytes and a rest of 4 bytes. The last 65536 bytes
  // thus begin inside a line, with 59 x before the first line break, and the opening line is long
  // gone.
  EXPECT_EQ(exited->message.find("first line"), std::string::npos) << exited->message;
  // Whole lines follow the partial one: 59 + 3 + 63 + 3 + 63 = 191 characters, well within the 400
  // shown.
  EXPECT_NE(exited->message.find(std::string(63, 'x') + " | " + std::string(63, 'x')), std::string::npos);
  switch_tunnel(tunnel, false);
}

TEST(AgentTunnel, ALoudSshNeverBlocksOnItsStandardError) {
  TunnelBed bed;
  bed.write_port("2200");
  // 1 MiB is far more than a pipe holds by default, so the script reaches its touch only if the
  // supervisor keeps reading while it runs.
  auto ssh = bed.script("ssh",
                        "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2\n"
                        "touch \"$0.wrote-all\"\n"
                        "exec sleep 300\n");
  const std::uint16_t local = free_port();
  auto tunnel = bed.tunnel(local, {.ssh_program = ssh, .backoff = 10s});
  switch_tunnel(tunnel, true);
  auto running = wait_state(tunnel->subscribe(), is_running);
  ASSERT_TRUE(running);
  EXPECT_TRUE(wait_file(fs::path(ssh.string() + ".wrote-all"))) << "ssh is stuck writing to standard error";
  // The pid is part of the state, so an equal value means the same ssh is still running and was
  // not restarted.
  EXPECT_EQ(tunnel->current(), *running);

  switch_tunnel(tunnel, false);
  EXPECT_TRUE(is_stopped(tunnel->current()));
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(std::get<TunnelRunning>(*running).pid)));
}

TEST(AgentTunnel, SwitchedOffDuringAPassItPublishesNothingAfterStopped) {
  struct Case {
    const char* name;
    bool ssh_present;  // the pass ends in Running, else in a spawn failure's Backoff
  } cases[] = {{"spawned", true}, {"spawn failed", false}};
  for (const auto& c : cases) {
    TunnelBed bed;
    bed.write_port("2200");
    const std::uint16_t local = free_port();
    // A tunnel left behind by an earlier run, slow to die: the pass waits
    // for it between its staleness check and its publication.
    auto orphan_script = bed.script("orphan",
                                    "trap 'touch \"$0.term\"' TERM\ntouch \"$0.ready\"\nwhile :; do sleep 0.05; done\n");
    // Its arguments name a forward of the same local port, and its pid is recorded below, so the
    // pass takes it for a tunnel to end before spawning.
    auto orphan = rt::Child::spawn({.program = orphan_script,
                                    .args = {"-N", "-L", fmt::format("{}:127.0.0.1:10961", local)},
                                    .in = rt::Stdio::Null, .out = rt::Stdio::Null, .err = rt::Stdio::Null});
    // The script writes .ready after setting its trap. A TERM before that would end it at once and
    // close the window this test needs.
    ASSERT_TRUE(wait_file(orphan_script.string() + ".ready")) << c.name;
    const fs::path ssh = c.ssh_present ? bed.script("ssh", kRecordArgs) : bed.dir / "no-such-ssh";
    auto tunnel = bed.tunnel(local, {.ssh_program = ssh, .backoff = 10s});
    ASSERT_TRUE(record_tunnel_child(tunnel->pid_file(), orphan.pid())) << c.name;
    std::weak_ptr<AgentTunnel> alive = tunnel;
    auto rx = tunnel->subscribe();

    switch_tunnel(tunnel, true);
    // .term shows that the pass is past its staleness check and busy with the orphan, so the
    // switch-off falls before the publication.
    ASSERT_TRUE(wait_file(orphan_script.string() + ".term")) << c.name;
    switch_tunnel(tunnel, false);
    EXPECT_TRUE(is_stopped(tunnel->current())) << c.name;
    // With the test's own pointer gone, alive expires once the supervisor's coroutine lets go of
    // the tunnel, and nothing can be published after that.
    tunnel.reset();
    // The supervisor holds the tunnel until it ends.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(alive.expired()) << c.name;
    // The receiver can still read the last value after the tunnel itself is gone.
    EXPECT_TRUE(is_stopped(rx.borrow())) << c.name << ": last state " << nlohmann::json(rx.borrow()).dump();
    auto status = wait_exit(orphan);
    orphan.signal_group(SIGKILL);  // only when it still runs: the test fails then
    ASSERT_TRUE(status) << c.name << ": the orphan still runs";
    // The script only notes a TERM and goes on, so SIGKILL is what must have ended it.
    EXPECT_EQ(status->signal, SIGKILL) << c.name;
    // In the spawned case this also covers the new ssh, which must not outlive the superseded
    // pass.
    EXPECT_TRUE(tunnels_of(local).empty()) << c.name;
  }
}

TEST(AgentTunnel, SwitchedOnAgainDuringTheBackoffANewSupervisorStartsAtOnce) {
  TunnelBed bed;
  auto ssh = bed.script("ssh", kRecordArgs);
  // 300 seconds is far beyond the 20-second deadline below, so the first supervisor can end in
  // time only by being woken from its wait.
  auto tunnel = bed.tunnel(free_port(), {.ssh_program = ssh, .backoff = 300s});
  auto rx = tunnel->subscribe();
  switch_tunnel(tunnel, true);
  // No port file exists yet, so the first pass ends in Backoff and its supervisor enters the long
  // wait.
  ASSERT_TRUE(wait_state(rx, is_backoff));
  switch_tunnel(tunnel, false);
  bed.write_port("2200");
  // The switches move the generation from 1 through 2 to 3. The first supervisor ends on seeing a
  // generation other than its own, while the new one goes straight into a pass and finds the port
  // just written.
  switch_tunnel(tunnel, true);
  auto running = wait_state(rx, is_running);
  ASSERT_TRUE(running);
  switch_tunnel(tunnel, false);
  EXPECT_TRUE(wait_gone(static_cast<pid_t>(std::get<TunnelRunning>(*running).pid)));

  // Both supervisors have ended: the first at its backoff wait, not after it.
  std::weak_ptr<AgentTunnel> alive = tunnel;
  tunnel.reset();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace core::agent_tunnel
