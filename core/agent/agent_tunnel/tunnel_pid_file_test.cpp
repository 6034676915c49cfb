/*
 * Runs the pid file functions against real child processes, mostly shell scripts that loop until
 * signalled and carry a chosen command line, because the code under test looks at live processes.
 * A test puts a record in place, by hand or through record_tunnel_child, then checks what is
 * returned, whether the file is still there and what became of the process. Stand supplies such a
 * process and kills it at the end of its scope, so a failed assertion leaves none behind.
 */
#include "core/agent/agent_tunnel/tunnel_pid_file.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/agent/agent_tunnel/test_support/tunnel_fixtures.hpp"

namespace core::agent_tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fixtures;

constexpr std::uint16_t kPort = 31337;

// A running stand-in process whose command line carries `args`; it may
// ignore SIGTERM. Ready once it has set up its trap.
struct Stand {
  rt::Child child;

  // The script touches its ready file next to itself, so two stands in one bed need different
  // names: a second "proc" would find the first one's file and not wait for its own trap.
  Stand(const TunnelBed& bed, std::vector<std::string> args, bool ignore_term, const std::string& name = "proc")
      : child(spawn(bed.script(name, std::string(ignore_term ? "trap '' TERM\n" : "") +
                                         "touch \"$0.ready\"\nwhile :; do sleep 0.05; done\n"),
                    std::move(args))) {
    EXPECT_TRUE(wait_file(bed.dir / (name + ".ready")));
  }
  ~Stand() {
    // SIGKILL because the script may ignore SIGTERM, and to the whole group because the sleep it
    // is running is a process of its own.
    child.signal_group(SIGKILL);
    (void)child.wait_blocking();
  }

  static rt::Child spawn(const fs::path& script, std::vector<std::string> args) {
    return rt::Child::spawn({.program = script, .args = std::move(args), .in = rt::Stdio::Null,
                             .out = rt::Stdio::Null, .err = rt::Stdio::Null});
  }
};

std::vector<std::string> forward_args(std::uint16_t port) {
  return {"-N", "-L", fmt::format("{}:127.0.0.1:10961", port), "-p", "2200", "root@127.0.0.1"};
}

TEST(AgentTunnelPidFile, OnlyOurOwnTunnelIsEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ignores_term;
    std::uint64_t start_time_shift;  // added to the recorded start time
    std::size_t padding;             // leading zeros of the recorded pid
    OrphanOutcome outcome;
    int ended_by;  // 0: still running afterwards
  } cases[] = {
      {"our tunnel", forward_args(kPort), false, 0, 0, OrphanOutcome::Terminated, SIGTERM},
      {"our tunnel deaf to SIGTERM", forward_args(kPort), true, 0, 0, OrphanOutcome::Killed, SIGKILL},
      // 200 leading zeros take the record past kPidFileMax.
      {"our tunnel in an oversized record", forward_args(kPort), false, 0, 200, OrphanOutcome::None, 0},
      {"another process with that pid", forward_args(kPort), false, 1, 0, OrphanOutcome::LeftAlone, 0},
      {"a tunnel of another port", forward_args(kPort + 1), false, 0, 0, OrphanOutcome::LeftAlone, 0},
      {"another program's forward to that port", {"-N", "-L", fmt::format("{}:10.0.0.1:80", kPort)}, false, 0, 0,
       OrphanOutcome::LeftAlone, 0},
      {"an unrelated process", {"--serve", "8080"}, false, 0, 0, OrphanOutcome::LeftAlone, 0},
  };
  for (const auto& c : cases) {
    // A new bed and process for each row, since a row may end its process and drops its record.
    TunnelBed bed;
    Stand stand(bed, c.args, c.ignores_term);
    const fs::path pid_file = bed.pid_dir() / kPidFileName;
    auto stamp = live_process(stand.child.pid());
    ASSERT_TRUE(stamp) << c.name;
    // Written by hand because record_tunnel_child would store only the true stamp. With a shift of
    // 1, a process started at tick 5000 is recorded as 5001, so pid and command line match but the
    // process counts as another one. The padded pid still has the right value, so the size limit
    // alone rejects that record.
    bed.dir.write("state/lunaric/agent-tunnel.pid",
                  fmt::format("{}{} {}\n", std::string(c.padding, '0'), stamp->pid,
                              stamp->start_time + c.start_time_shift));

    EXPECT_EQ(test_support::finish(kill_orphan_tunnels(pid_file, kPort)), c.outcome) << c.name;
    // The record goes even when the process was left alone.
    EXPECT_FALSE(fs::exists(pid_file)) << c.name;
    if (c.ended_by == 0) {
      EXPECT_FALSE(stand.child.try_wait()) << c.name;
    } else {
      // After SIGKILL the function returns without waiting, so the end is awaited here; the signal
      // in the status tells which of the two did it.
      auto status = wait_exit(stand.child);
      ASSERT_TRUE(status) << c.name << ": still running";
      EXPECT_EQ(status->signal, c.ended_by) << c.name;
    }
  }
}

// A record that cannot be read names no process, yet its file is still removed. The sign in "-5
// 100" matters because kill() takes a negative pid as a process group.
TEST(AgentTunnelPidFile, ARecordOfNobodyIsDropped) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"letters", "abc def\n"},
      {"one number", "1234\n"},
      {"three numbers", "1 2 3\n"},
      {"a negative pid", "-5 100\n"},
  };
  for (const auto& c : cases) {
    TunnelBed bed;
    auto file = bed.dir.write("agent-tunnel.pid", c.content);
    EXPECT_FALSE(read_tunnel_record(file)) << c.name;
    EXPECT_EQ(test_support::finish(kill_orphan_tunnels(file, kPort)), OrphanOutcome::None) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }

  // The record of a process that has ended and been collected.
  TunnelBed bed;
  auto child = rt::Child::spawn({.program = "true", .in = rt::Stdio::Null, .out = rt::Stdio::Null,
                                 .err = rt::Stdio::Null});
  const auto pid = child.pid();
  (void)child.wait_blocking();
  // The start time 1 is arbitrary: with the process collected there is no live one to compare it
  // with.
  auto file = bed.dir.write("agent-tunnel.pid", fmt::format("{} 1\n", pid));
  EXPECT_EQ(test_support::finish(kill_orphan_tunnels(file, kPort)), OrphanOutcome::None);
  EXPECT_FALSE(fs::exists(file));
}

TEST(AgentTunnelPidFile, TheRecordNamesTheChildAndOnlyItsOwnerForgetsIt) {
  TunnelBed bed;
  Stand stand(bed, forward_args(kPort), false);
  const fs::path file = bed.pid_dir() / kPidFileName;
  auto stamp = record_tunnel_child(file, stand.child.pid());
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp, live_process(stand.child.pid()));
  EXPECT_EQ(read_tunnel_record(file), stamp);
  EXPECT_EQ(test_support::TempDir::read(file), fmt::format("{} {}\n", stamp->pid, stamp->start_time));
  // The temporary sibling was renamed over the record, so none is left.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_TRUE(is_tunnel_of(*stamp, kPort));
  EXPECT_FALSE(is_tunnel_of(*stamp, kPort + 1));

  // Same pid but a start time one tick later is a different process, so the record stays.
  forget_tunnel_child(file, ProcessStamp{stamp->pid, stamp->start_time + 1});
  EXPECT_TRUE(fs::exists(file));
  forget_tunnel_child(file, *stamp);
  EXPECT_FALSE(fs::exists(file));

  // A child that is gone is not recorded.
  stand.child.signal_group(SIGKILL);
  (void)stand.child.wait_blocking();
  EXPECT_FALSE(record_tunnel_child(file, stamp->pid));
  EXPECT_FALSE(fs::exists(file));
}

// If forgetting goes first, the old record is removed and the new one then written; if recording
// goes first, the stamps differ and nothing is removed. Without the lock, the new record could
// land between the comparison and the removal and be lost.
TEST(AgentTunnelPidFile, ForgettingAnOldChildNeverRemovesTheRecordOfANewOne) {
  TunnelBed bed;
  Stand old_child(bed, forward_args(kPort), false, "old");
  Stand new_child(bed, forward_args(kPort), false, "new");
  const fs::path file = bed.pid_dir() / kPidFileName;
  const auto new_stamp = live_process(new_child.child.pid());
  ASSERT_TRUE(new_stamp);
  // The old supervisor forgets its child while the new one records its own,
  // both at once, many times over: whichever goes first, the new record stays.
  for (int round = 0; round < 1000; ++round) {
    auto old_stamp = record_tunnel_child(file, old_child.child.pid());
    ASSERT_TRUE(old_stamp);
    // Both threads spin on this flag, so that they start close together and their order varies
    // between rounds.
    std::atomic<bool> go{false};
    std::thread forgetting([&] {
      while (!go) {
      }
      forget_tunnel_child(file, *old_stamp);
    });
    std::thread recording([&] {
      while (!go) {
      }
      (void)record_tunnel_child(file, new_child.child.pid());
    });
    go = true;
    forgetting.join();
    recording.join();
    ASSERT_EQ(read_tunnel_record(file), new_stamp) << "round " << round;
  }
}

TEST(AgentTunnelPidFile, AZombieCountsAsGone) {
  auto child = rt::Child::spawn({.program = "true", .in = rt::Stdio::Null, .out = rt::Stdio::Null,
                                 .err = rt::Stdio::Null});
  // Ended, not yet collected.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child uncollected, a zombie.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  // The /proc entry outlives the process, so its presence alone does not prove a live one.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child.pid())));
  EXPECT_FALSE(live_process(child.pid()));
  (void)child.wait_blocking();
  EXPECT_FALSE(live_process(child.pid()));
}

}  // namespace
}  // namespace core::agent_tunnel
