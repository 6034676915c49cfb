// The supervisor's state, its log lines, the reconciler against a real QEMU
// (no guest: `-machine none`), and the operations outside lifecycle work uses.
#include "core/vm/vm/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/vm/qemu/qmp.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/vm/vm/host_probes.hpp"
#include "support/special_files.hpp"
#include "support/unix_server.hpp"
#include "support/vm_fixture.hpp"
#include "test_support/test_paths.hpp"

namespace core::vm {
namespace {

using namespace test_support::vm_tests;

// A QEMU without a guest, its pid in `pid_file` and its monitor on `qmp`.
class Qemu {
 public:
  // Returns once the QEMU is ready for use, or throws. A throw here skips ~Qemu, so cleanup is
  // then left to the child_ member.
  Qemu(const fs::path& pid_file, const fs::path& qmp) {
    child_.emplace(rt::Child::spawn({
        .program = kQemu,
        .args = {"-machine", "none", "-nodefaults", "-display", "none", "-qmp",
                 "unix:" + qmp.string() + ",server=on,wait=off", "-pidfile", pid_file.string()},
        .in = rt::Stdio::Null,
        .out = rt::Stdio::Null,
        .err = rt::Stdio::Inherit,
    }));
    // Both conditions matter: the supervisor finds QEMU through the pid file, and the tests talk
    // to it through the monitor. Comparing with pid() also rejects a stale file that an earlier
    // QEMU in the same test left behind.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_live_pid(pid_file) != pid() || !finish(qemu::qmp_paused(qmp)).has_value()) {
      // A QEMU that exits early ends the wait at once instead of using up the 20 seconds.
      if (child_->try_wait()) throw std::runtime_error("QEMU ended at start");
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("QEMU never came up");
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Qemu() { kill(); }
  Qemu(const Qemu&) = delete;
  Qemu& operator=(const Qemu&) = delete;

  std::int32_t pid() const { return child_->pid(); }
  // Ends it the hard way: the pid file stays behind, naming a dead pid.
  void kill() {
    // A test may call this before the destructor does, so a child that has already ended is not
    // signalled again.
    if (child_ && !child_->try_wait()) {
      child_->signal_group(SIGKILL);
      // A killed child keeps its pid as a zombie until it is reaped. Waiting here makes the pid in
      // the leftover file name no process by the time kill() returns.
      child_->wait_blocking();
    }
  }

 private:
  std::optional<rt::Child> child_;
};

// A process that is alive until the test ends it.
class Sleeper {
 public:
  // The 60 seconds limit how long a stray process can outlive a test run that died before the
  // destructor; a test must be done with the pid by then.
  Sleeper() : child_(rt::Child::spawn({.program = "/bin/sleep", .args = {"60"}, .out = rt::Stdio::Null,
                                       .err = rt::Stdio::Null})) {}
  ~Sleeper() { end(); }
  std::int32_t pid() const { return child_.pid(); }
  void end() {
    if (!child_.try_wait()) {
      child_.signal_group(SIGKILL);
      child_.wait_blocking();
    }
  }

 private:
  rt::Child child_;
};

// A pid that names no process: a child that has ended and been reaped.
std::int32_t ended_pid() {
  auto child = rt::Child::spawn({.program = "/bin/true", .out = rt::Stdio::Null, .err = rt::Stdio::Null});
  std::int32_t pid = child.pid();
  child.wait_blocking();
  return pid;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    fs::create_directories(paths_.root());
  }

  // Builds a new supervisor over the same paths. Its first state depends on what the pid file
  // names at this moment, so whether a test calls this before or after writing the file decides if
  // the pid is adopted here.
  std::shared_ptr<VmSupervisor> make() { return VmSupervisor::create(cli::CliRunner::create(test_support::kFakeLunaric), paths_); }

  // home_.write is given a path relative to the home directory, so the absolute pid file path is
  // converted first.
  void write_pid(std::int32_t pid) { home_.write(fs::relative(paths_.pid_file(), home_.path()).string(), std::to_string(pid) + "\n"); }

  // A missing QEMU counts as a failure, not a skip, so these tests cannot drop out unnoticed.
  void require_qemu() {
    if (!fs::exists(kQemu)) GTEST_FAIL() << kQemu << " is missing (Debian package qemu-system-x86)";
  }

  // The state expected after adopting `pid`. The start time comes from the pid file's modification
  // time, so call this while the file that was adopted is still in place and unchanged.
  VmState running_from_file(std::int32_t pid) {
    return VmState::Running{.pid = pid, .started_at = pidfile_mtime_or_now(paths_.pid_file())};
  }

  // Must stay declared before paths_, whose initialiser reads home_.path().
  TempDir home_;
  ScopedEnv env_;
  StatePaths paths_ = StatePaths::default_for_home(home_.path());
};

// --- State, receivers and log lines -------------------------------------------

TEST_F(Supervisor, StartsStoppedWithoutALivePidFile) {
  // The empty string stands for no file at all; the other two are text that is not a number and a
  // pid whose process has ended.
  for (std::string content : {std::string(), std::string("not a pid\n"), std::to_string(ended_pid()) + "\n"}) {
    SCOPED_TRACE(content);
    if (content.empty())
      fs::remove(paths_.pid_file());
    else
      home_.write(fs::relative(paths_.pid_file(), home_.path()).string(), content);
    EXPECT_EQ(make()->current_state(), VmState(VmState::Stopped{}));
  }
}

// qemu.pid is read only as a regular file of at most 64 bytes: anything
// else at that path names no process, and the supervisor starts Stopped at
// once (each start runs in a child with a time and memory limit, so a
// reader that waits on a FIFO or reads /dev/zero fails instead of hanging).
TEST_F(Supervisor, PidFileThatIsNotASmallRegularFileIsNotAdopted) {
  // The test's own pid is certainly alive, so a file that was wrongly accepted would show up as
  // "running pid N" and not as Stopped.
  auto live = std::to_string(::getpid()) + "\n";
  // Gives the result as a string, so that an adopted pid, a state label and a failure text from
  // the limited run can be compared in the same way.
  auto adopted = [this] {
    auto state = make()->current_state();
    auto running = state.get_if<VmState::Running>();
    return running ? "running pid " + std::to_string(running->pid) : state.display_label();
  };
  // 65 is one byte over the limit of 64, the smallest size that must be refused.
  for (const auto& kind : test_support::special_files(65, live)) {
    SCOPED_TRACE(kind.name);
    kind.make(paths_.pid_file());
    auto run = test_support::run_limited(adopted);
    // If the child gave no answer, its failure text takes the answer's place, so the mismatch
    // message says why it failed.
    EXPECT_EQ(run.answer.value_or(run.failure), VmState(VmState::Stopped{}).display_label());
    EXPECT_LT(run.peak_growth_kib, 64 * 1024) << "memory grew while reading";
  }
  // remove_all also copes with a directory, should the last special file have been one.
  fs::remove_all(paths_.pid_file());
  // Pads the pid line to the exact limit: for pid 1234 the line is 5 bytes, so 59 spaces bring it
  // to 64.
  home_.write(fs::relative(paths_.pid_file(), home_.path()).string(), live + std::string(64 - live.size(), ' '));
  EXPECT_EQ(adopted(), "running pid " + std::to_string(::getpid())) << "a file of exactly 64 bytes is read";
}

TEST_F(Supervisor, SetStateWakesReceiversEvenForAnEqualValue) {
  auto vm = make();
  auto rx = vm->subscribe();
  vm->set_state(VmState::Stopped{});
  // There are two layers of optional: the outer one is empty when the five seconds run out, the
  // inner one comes from changed(). That is why the value is read as **seen below.
  auto seen = finish(rt::with_timeout(5s, rx.changed()));
  ASSERT_TRUE(seen.has_value()) << "an equal value must still wake the receiver";
  EXPECT_EQ(**seen, VmState(VmState::Stopped{}));

  vm->set_state(VmState::Error{"boom"});
  EXPECT_EQ(vm->current_state(), VmState(VmState::Error{"boom"}));
  EXPECT_EQ(finish(rx.changed()), std::optional<VmState>(VmState::Error{"boom"}));
}

TEST_F(Supervisor, LogLinesAreVmEventsForCurrentReceiversOnly) {
  auto vm = make();
  // Sent before the subscription; the count of two below shows that a new receiver gets no earlier
  // lines.
  vm->log(LogLevel::Info, "nobody hears this");
  auto rx = vm->subscribe_log();
  vm->log(LogLevel::Warn, "first");
  vm->log(LogLevel::Error, "second");

  std::vector<models::LoggedEvent> got;
  while (auto r = rx.try_recv()) got.push_back(std::get<models::LoggedEvent>(*r));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[0].level, LogLevel::Warn);
  EXPECT_EQ(got[1].message, "second");
  EXPECT_EQ(got[1].level, LogLevel::Error);
  for (const auto& e : got) {
    EXPECT_EQ(e.category, models::LogCategory::Vm);
    EXPECT_FALSE(e.ephemeral);
    // Asserted, not just expected, because the next check indexes into the string. A UUID is
    // written in groups of 8-4-4-4-12, so index 14 (8+1+4+1) is the first digit of the third
    // group, which holds the version.
    ASSERT_EQ(e.id.size(), 36u) << e.id;
    EXPECT_EQ(e.id[14], '4') << "a version 4 UUID: " << e.id;
  }
  EXPECT_NE(got[0].id, got[1].id);
}

TEST_F(Supervisor, UnconfirmedPidsKeepOrderSkipDuplicatesAndDropTheDead) {
  auto vm = make();
  Sleeper a, b, c;
  // The calls b, a, b, c must give b, a, c: the repeated b is dropped and does not move.
  vm->remember_unconfirmed(b.pid());
  vm->remember_unconfirmed(a.pid());
  vm->remember_unconfirmed(b.pid());
  vm->remember_unconfirmed(c.pid());
  EXPECT_EQ(vm->live_unconfirmed(), (std::vector<std::int32_t>{b.pid(), a.pid(), c.pid()}));
  a.end();
  EXPECT_EQ(vm->live_unconfirmed(), (std::vector<std::int32_t>{b.pid(), c.pid()}));
  // Asking a second time shows that reading the list does not use up the live entries.
  EXPECT_EQ(vm->live_unconfirmed(), (std::vector<std::int32_t>{b.pid(), c.pid()})) << "live pids stay";
  b.end();
  c.end();
  EXPECT_TRUE(vm->live_unconfirmed().empty());
}

TEST(JoinPids, CommaSeparated) {
  EXPECT_EQ(join_pids({}), "");
  EXPECT_EQ(join_pids({42}), "42");
  EXPECT_EQ(join_pids({42, 7, 1000}), "42, 7, 1000");
}

// --- Reconciler against a real QEMU ---------------------------------------------

TEST_F(Supervisor, AdoptsARunningQemuAtConstruction) {
  require_qemu();
  // QEMU has to be up before make(), since no pass runs here and the constructor alone must adopt
  // it.
  Qemu qemu(paths_.pid_file(), paths_.qmp_socket());
  auto vm = make();
  EXPECT_EQ(vm->current_state(), running_from_file(qemu.pid()));
}

TEST_F(Supervisor, PassAdoptsALiveQemuFromStoppedOrError) {
  require_qemu();
  for (VmState from : {VmState(VmState::Stopped{}), VmState(VmState::Error{"earlier failure"})}) {
    SCOPED_TRACE(from.display_label());
    // Made before QEMU starts, so the constructor adopts nothing and the adoption can be credited
    // to the pass. In the second round the pid file still exists but names the first round's
    // killed QEMU.
    auto vm = make();
    Qemu qemu(paths_.pid_file(), paths_.qmp_socket());
    vm->set_state(from);
    auto log = vm->subscribe_log();
    finish(vm->reconcile_once());
    EXPECT_EQ(vm->current_state(), running_from_file(qemu.pid()));
    EXPECT_EQ(drain(log), (std::vector<LogLine>{{LogLevel::Info, fmt::format("Reconciler: adopting qemu pid={}", qemu.pid())}}));
  }
}

TEST_F(Supervisor, PassLeavesStoppedAndErrorAloneWithoutALivePid) {
  auto vm = make();
  // The round without a file has to come first, because the file written in the second one stays.
  for (bool dead_file : {false, true}) {
    if (dead_file) write_pid(ended_pid());
    for (VmState from : {VmState(VmState::Stopped{}), VmState(VmState::Error{"keep me"})}) {
      vm->set_state(from);
      auto log = vm->subscribe_log();
      finish(vm->reconcile_once());
      EXPECT_EQ(vm->current_state(), from);
      EXPECT_TRUE(drain(log).empty());
    }
  }
}

TEST_F(Supervisor, PassMarksAGoneQemuStopped) {
  require_qemu();
  struct Case {
    bool paused;
    const char* line;
  };
  for (auto c : {Case{false, "Reconciler: qemu pid={} is gone — marking stopped"},
                 Case{true, "Reconciler: hibernated qemu pid={} is gone — marking stopped"}}) {
    SCOPED_TRACE(c.line);
    Qemu qemu(paths_.pid_file(), paths_.qmp_socket());
    auto vm = make();
    // A QEMU adopted by make() starts as Running. For the paused case an extra pass must first
    // turn that into Paused, because the log line depends on the state the supervisor held when
    // the process vanished.
    if (c.paused) {
      finish(qemu::qmp_send_oneshot(paths_.qmp_socket(), "stop"));
      finish(vm->reconcile_once());
      ASSERT_TRUE(vm->current_state().is<VmState::Paused>());
    }
    // Subscribed after the preparing pass, so the receiver holds only what the pass after the kill
    // logs.
    auto log = vm->subscribe_log();
    qemu.kill();  // qemu.pid still names the dead pid
    ASSERT_TRUE(fs::exists(paths_.pid_file()));
    finish(vm->reconcile_once());
    EXPECT_EQ(vm->current_state(), VmState(VmState::Stopped{}));
    // The format text comes from the table at run time, so fmt::runtime is needed to opt out of
    // compile-time format checking.
    EXPECT_EQ(drain(log), (std::vector<LogLine>{{LogLevel::Info, fmt::format(fmt::runtime(c.line), qemu.pid())}}));
  }
}

TEST_F(Supervisor, PassFollowsQmpPauseAndResumeKeepingStartTime) {
  require_qemu();
  Qemu qemu(paths_.pid_file(), paths_.qmp_socket());
  auto vm = make();
  auto adopted = vm->current_state();
  ASSERT_TRUE(adopted.is<VmState::Running>());
  // Kept for the comparisons below: switching between Running and Paused must carry the first
  // start time over, not take a new one.
  auto started_at = adopted.get_if<VmState::Running>()->started_at;
  auto log = vm->subscribe_log();

  finish(vm->reconcile_once());
  EXPECT_EQ(vm->current_state(), adopted) << "a running QEMU keeps Running";

  finish(qemu::qmp_send_oneshot(paths_.qmp_socket(), "stop"));
  finish(vm->reconcile_once());
  EXPECT_EQ(vm->current_state(), VmState(VmState::Paused{.pid = qemu.pid(), .started_at = started_at}));
  EXPECT_EQ(vm->current_state().display_label(), "Hibernated");
  // A further pass over a QEMU that is still paused must leave Paused in place.
  finish(vm->reconcile_once());
  EXPECT_TRUE(vm->current_state().is<VmState::Paused>());

  finish(qemu::qmp_cont(paths_.qmp_socket()));
  finish(vm->reconcile_once());
  EXPECT_EQ(vm->current_state(), VmState(VmState::Running{.pid = qemu.pid(), .started_at = started_at}));
  EXPECT_TRUE(drain(log).empty()) << "pause and resume are not logged by the reconciler";
}

TEST_F(Supervisor, PassKeepsTheStateWhenTheMonitorDoesNotAnswer) {
  require_qemu();
  Qemu qemu(paths_.pid_file(), paths_.qmp_socket());
  auto vm = make();
  // Must come before the socket is removed, as this command needs it too. make() has already
  // adopted the QEMU, so the supervisor still says Running although the guest CPUs are stopped.
  finish(qemu::qmp_send_oneshot(paths_.qmp_socket(), "stop"));
  fs::remove(paths_.qmp_socket());  // QEMU runs paused, but nobody can ask it

  auto running = vm->current_state();
  finish(vm->reconcile_once());
  EXPECT_EQ(vm->current_state(), running) << "no answer must not make Running paused";

  // Set by hand, since without a monitor no pass could derive it. With both states tried, a
  // missing answer is shown to count neither as paused nor as running.
  auto paused = VmState(VmState::Paused{.pid = qemu.pid(), .started_at = running.get_if<VmState::Running>()->started_at});
  vm->set_state(paused);
  finish(vm->reconcile_once());
  EXPECT_EQ(vm->current_state(), paused) << "no answer must not wake a Paused state";
}

TEST_F(Supervisor, PassReadoptsWhenAnotherQemuTakesThePidFile) {
  require_qemu();
  for (bool from_paused : {false, true}) {
    SCOPED_TRACE(from_paused ? "from Paused" : "from Running");
    Qemu first(paths_.pid_file(), paths_.qmp_socket());
    auto vm = make();
    // A copy, so the first QEMU's pid and start time are still at hand after the pass replaces the
    // state.
    auto old_state = vm->current_state();
    if (from_paused) {
      auto r = *old_state.get_if<VmState::Running>();
      vm->set_state(VmState::Paused{.pid = r.pid, .started_at = r.started_at});
    }
    // Someone else's QEMU (QEMU locks its own pid file, so it gets another
    // one) is then named by qemu.pid.
    Qemu second(home_ / "second.pid", home_ / "second-qmp.sock");
    // The first QEMU is still alive at this point. The pass therefore has to notice that the file
    // names another pid, not that the old process is gone.
    write_pid(second.pid());
    auto log = vm->subscribe_log();
    finish(vm->reconcile_once());
    EXPECT_EQ(vm->current_state(), running_from_file(second.pid()));
    auto old_start = old_state.get_if<VmState::Running>()->started_at;
    EXPECT_NE(std::get<VmState::Running>(vm->current_state().value).started_at, old_start) << "a new start time";
    // Re-adopting from Paused is silent, so that round expects no lines; from Running there is one
    // line with both pids.
    std::vector<LogLine> expected;
    if (!from_paused)
      expected.push_back({LogLevel::Info, fmt::format("Reconciler: pid changed {} → {}, re-adopting", first.pid(), second.pid())});
    EXPECT_EQ(drain(log), expected);
  }
}

TEST_F(Supervisor, PassLeavesStartingAndStoppingAlone) {
  // A plain process is enough here: a pass that leaves these states alone has no need of a
  // monitor.
  Sleeper live;
  auto vm = make();
  for (VmState owned : {VmState(VmState::Starting{}), VmState(VmState::Stopping{})}) {
    // With a live pid a pass might be tempted to adopt, without one to mark Stopped. Both must be
    // held back, because the operation that set the transition decides how it ends.
    for (bool with_pid : {true, false}) {
      SCOPED_TRACE(owned.display_label() + (with_pid ? " with a live pid file" : " without a pid file"));
      if (with_pid)
        write_pid(live.pid());
      else
        fs::remove(paths_.pid_file());
      vm->set_state(owned);
      auto log = vm->subscribe_log();
      finish(vm->reconcile_once());
      EXPECT_EQ(vm->current_state(), owned);
      EXPECT_TRUE(drain(log).empty());
    }
  }
}

// A monitor that answers `query-status` only when the test lets it, so the
// test can change the state while a pass waits for the answer.
class HeldMonitor {
 public:
  // server_ is the last member, so it is also built last: the promises and the counter exist
  // before a connection can reach serve().
  HeldMonitor(const fs::path& path, std::string status)
      : status_(std::move(status)), server_(path, [this](int fd) { serve(fd); }) {}
  // Lets a handler that is still waiting go on when a failed assertion leaves the test early;
  // otherwise it would sit out its 10 seconds.
  ~HeldMonitor() { release(); }

  bool wait_for_query() { return queried_future_.wait_for(10s) == std::future_status::ready; }
  void release() {
    // The test releases first and the destructor again. Setting a promise twice throws, hence the
    // flag.
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

 private:
  // Skips one line without looking at its content. It returns false when the peer closes, a read
  // fails or nothing arrives for 10 seconds, so a stuck client cannot hold the handler forever.
  static bool read_line(int fd) {
    char c;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      if (::read(fd, &c, 1) != 1) return false;
      if (c == '\n') return true;
    }
  }
  // MSG_NOSIGNAL turns a client that has already hung up into an ignored error; without it SIGPIPE
  // could end the whole test program.
  static void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  // Only the first connection is held and answered; later ones are closed.
  void serve(int fd) {
    // Besides keeping later connections out, this protects queried_, which can be set just once.
    if (served_++ > 0) return;
    // QMP opens with a greeting, then the client negotiates capabilities and gets an empty return,
    // and only then sends commands. So the first line read is the negotiation and the second is
    // the query being held.
    send_text(fd, "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n");
    if (read_line(fd)) {
      send_text(fd, "{\"return\": {}}\n");
      if (read_line(fd)) {
        queried_.set_value();
        // Bounded, so the handler finishes even if the test never releases it.
        release_future_.wait_for(10s);
        send_text(fd, "{\"return\": {\"status\": \"" + status_ + "\", \"running\": false}}\n");
        read_line(fd);  // until the client closes
      }
    }
  }

  std::string status_;
  int served_ = 0;
  std::promise<void> queried_;
  std::future<void> queried_future_ = queried_.get_future();
  std::promise<void> release_;
  std::future<void> release_future_ = release_.get_future();
  bool released_ = false;
  test_support::UnixServer server_;  // last: stops before the rest goes
};

// The pass sets what it derived only when the state is still the one it
// read: an operation that set Starting or Stopping meanwhile keeps it.
TEST_F(Supervisor, PassKeepsAStateSetWhileItWaitedForQemu) {
  auto self = static_cast<std::int32_t>(::getpid());  // live, and named by the pid file
  struct Case {
    VmState before;          // what the pass reads
    const char* answer;      // what the monitor says
    std::optional<VmState> set_meanwhile;
    VmState after;
  };
  // Running and Paused share this time, so the comparisons also fail if a pass changes the start
  // time.
  auto t = time::now();
  VmState running = VmState::Running{.pid = self, .started_at = t};
  VmState paused = VmState::Paused{.pid = self, .started_at = t};
  // The rows with nothing set meanwhile are controls: they show that the answer would have changed
  // the state. In the second row the pass reads Running and hears "paused", but Starting was set
  // in between and must remain.
  std::vector<Case> cases = {
      {running, "paused", std::nullopt, paused},
      {running, "paused", VmState(VmState::Starting{}), VmState(VmState::Starting{})},
      {running, "paused", VmState(VmState::Stopping{}), VmState(VmState::Stopping{})},
      {paused, "running", std::nullopt, running},
      {paused, "running", VmState(VmState::Stopping{}), VmState(VmState::Stopping{})},
  };
  write_pid(self);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.display_label() + " answered " + c.answer + " with " +
                 (c.set_meanwhile ? c.set_meanwhile->display_label() : std::string("nothing")) + " set meanwhile");
    // Clears the previous round's socket file so the new monitor can bind the path.
    fs::remove(paths_.qmp_socket());
    HeldMonitor monitor(paths_.qmp_socket(), c.answer);
    auto vm = make();
    // Replaces what make() adopted from the pid file, so that the pass starts from this row's
    // state and from the time `t`.
    vm->set_state(c.before);
    // Runs the pass on the runtime's executor, which leaves this thread free to change the state
    // while the pass is suspended.
    auto pass = rt::asio::co_spawn(rt::executor(), vm->reconcile_once(), rt::asio::use_future);
    // Once the query has arrived the pass has read `before` and is waiting. Setting the new state
    // any sooner could let the pass read that one instead and miss the case under test.
    ASSERT_TRUE(monitor.wait_for_query());
    if (c.set_meanwhile) vm->set_state(*c.set_meanwhile);
    monitor.release();
    // Checked before get(), which would block without limit on a stuck pass. get() then rethrows
    // whatever the pass threw.
    ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
    pass.get();
    EXPECT_EQ(vm->current_state(), c.after);
  }
}

// --- Outside lifecycle work ------------------------------------------------------

TEST_F(Supervisor, AdmissionRefusesDuringATransition) {
  auto vm = make();
  for (VmState s : {VmState(VmState::Starting{}), VmState(VmState::Stopping{})}) {
    vm->set_state(s);
    auto log = vm->subscribe_log();
    auto text = "VM transition already in progress — retry update once it settles";
    // The refusal reaches the caller as the returned text and the user as an Error line; both must
    // be the same words, with the operation's name filled in.
    EXPECT_EQ(vm->check_external_lifecycle_admission("update"), std::optional<std::string>(text));
    EXPECT_EQ(drain(log), (std::vector<LogLine>{{LogLevel::Error, text}}));
  }
}

TEST_F(Supervisor, AdmissionRefusesWhileSurvivorsLiveThenAdmits) {
  auto vm = make();
  Sleeper first, second;
  vm->remember_unconfirmed(first.pid());
  vm->remember_unconfirmed(second.pid());
  // A settled state, so the surviving processes are the one reason left to refuse.
  vm->set_state(VmState::Stopped{});
  auto log = vm->subscribe_log();
  auto text = fmt::format("a previous qemu (pid {}, {}) is still alive — aborting update", first.pid(), second.pid());
  EXPECT_EQ(vm->check_external_lifecycle_admission("update"), std::optional<std::string>(text));
  EXPECT_EQ(drain(log), (std::vector<LogLine>{{LogLevel::Error, text}}));

  first.end();
  second.end();
  // Nobody clears the list: the pids drop out because their processes have ended, and the same
  // call is then admitted.
  EXPECT_EQ(vm->check_external_lifecycle_admission("update"), std::nullopt);
  EXPECT_TRUE(drain(log).empty()) << "admission is silent";
}

TEST_F(Supervisor, ExternalOpHoldsTheLifecycleLockOrReleasesItOnRefusal) {
  auto vm = make();
  auto busy = "another VM lifecycle operation is still running — disk grow not started";
  {
    // Admitted from Stopped. The guard holds the lifecycle lock until this block closes, so the
    // second operation below has to time out after its 100 ms.
    auto guard = finish(vm->begin_external_lifecycle_op("update"));
    auto log = vm->subscribe_log();
    EXPECT_THROW(
        {
          try {
            finish(vm->lock_for_destructive_op("disk grow", 100ms));
          } catch (const VmError& e) {
            EXPECT_STREQ(e.what(), busy);
            // Rethrown so that EXPECT_THROW sees the exception after its text has been checked.
            throw;
          }
        },
        VmError);
    EXPECT_EQ(drain(log), (std::vector<LogLine>{{LogLevel::Error, busy}}));
  }

  // The first guard is gone by now, so the refusal below comes from the state and not from a busy
  // lock.
  vm->set_state(VmState::Stopping{});
  try {
    finish(vm->begin_external_lifecycle_op("update"));
    ADD_FAILURE() << "admitted during Stopping";
  } catch (const VmError& e) {
    EXPECT_STREQ(e.what(), "VM transition already in progress — retry update once it settles");
  }
  // The refusal gave the lock back.
  auto guard = finish(rt::with_timeout(5s, vm->lock_for_destructive_op("disk grow", 1s)));
  // An empty value would mean the outer five seconds ran out; a lock that stayed busy would have
  // thrown after one second. The state is still Stopping, so taking this lock does not depend on
  // admission.
  EXPECT_TRUE(guard.has_value());
}

TEST_F(Supervisor, ExternalStateEqualChangesNothing) {
  auto vm = make();
  VmState running = VmState::Running{.pid = 4242, .started_at = time::now()};
  vm->set_state(running);
  // Subscribed after set_state, so that change does not count as news for this receiver.
  auto rx = vm->subscribe();
  auto log = vm->subscribe_log();
  vm->apply_external_state(running);
  EXPECT_TRUE(drain(log).empty());
  // Unlike set_state, which wakes receivers for an equal value too, an equal external report is
  // dropped entirely.
  EXPECT_FALSE(finish(rt::with_timeout(100ms, rx.changed())).has_value()) << "an equal report must wake nobody";

  // Same variant, other pid: different.
  VmState other = VmState::Running{.pid = 4243, .started_at = running.get_if<VmState::Running>()->started_at};
  // Only the pid differs, which is enough to count as a change. The line shows labels without
  // pids, so it reads "Running → Running".
  vm->apply_external_state(other);
  EXPECT_EQ(vm->current_state(), other);
  EXPECT_EQ(drain(log), (std::vector<LogLine>{{LogLevel::Info, "CLI notify: Running → Running"}}));
}

// The line is out before anyone can see the new state: a thread that
// watches the state closely finds the line already sent the moment the new
// state shows.
TEST_F(Supervisor, ExternalStateDifferentLogsBeforeTheStateChanges) {
  auto vm = make();
  auto rx = vm->subscribe();
  // The order is a matter of timing between two threads, so one good round would prove little.
  for (int round = 0; round < 100; ++round) {
    vm->set_state(VmState::Running{.pid = 4242, .started_at = time::now()});
    auto log = vm->subscribe_log();
    std::vector<LogLine> seen_at_change;
    // Set by the watcher once it has seen a state other than Stopping. Waiting for it ensures the
    // watcher is already polling when the change is made.
    std::atomic<bool> watching{false};
    std::thread watcher([&] {
      while (!vm->current_state().is<VmState::Stopping>()) watching = true;
      seen_at_change = drain(log);
    });
    while (!watching) std::this_thread::yield();
    vm->apply_external_state(VmState::Stopping{});
    // The join makes seen_at_change readable here without a lock. It also comes before the
    // assertion, since returning with a joinable thread would terminate the program.
    watcher.join();
    ASSERT_EQ(seen_at_change, (std::vector<LogLine>{{LogLevel::Info, "CLI notify: Running → Stopping…"}}))
        << "round " << round;
  }
  EXPECT_EQ(vm->current_state(), VmState(VmState::Stopping{}));
  // rx was not read during the rounds, yet one changed() yields the latest state and not the first
  // of the many it missed.
  auto woke = finish(rt::with_timeout(5s, rx.changed()));
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(**woke, VmState(VmState::Stopping{}));
}

TEST_F(Supervisor, ConvergenceSettlesOnlyTransitions) {
  Sleeper live;
  auto vm = make();
  auto t = time::now();
  // Pid 7 is not the one in the file. These states must stay even when the file names another live
  // process, where a reconciler pass would re-adopt.
  std::vector<VmState> settled = {VmState(VmState::Stopped{}), VmState(VmState::Error{"x"}),
                                  VmState(VmState::Running{.pid = 7, .started_at = t}),
                                  VmState(VmState::Paused{.pid = 7, .started_at = t})};
  for (bool with_pid : {true, false}) {
    if (with_pid)
      write_pid(live.pid());
    else
      write_pid(ended_pid());
    for (const auto& s : settled) {
      vm->set_state(s);
      vm->converge_from_pidfile_after_cli();
      EXPECT_EQ(vm->current_state(), s) << s.display_label();
    }
    for (VmState s : {VmState(VmState::Starting{}), VmState(VmState::Stopping{})}) {
      SCOPED_TRACE(s.display_label());
      vm->set_state(s);
      auto log = vm->subscribe_log();
      vm->converge_from_pidfile_after_cli();
      // The file alone decides: Starting and Stopping both become Running when it names a live
      // pid, and Stopped when that pid is dead.
      EXPECT_EQ(vm->current_state(), with_pid ? running_from_file(live.pid()) : VmState(VmState::Stopped{}));
      EXPECT_TRUE(drain(log).empty());
    }
  }
}

TEST_F(Supervisor, PidHintPrefersTheLivePidFile) {
  Sleeper live;
  auto vm = make();
  auto t = time::now();
  EXPECT_EQ(vm->live_qemu_pid_hint(), std::nullopt);
  vm->set_state(VmState::Running{.pid = 11, .started_at = t});
  EXPECT_EQ(vm->live_qemu_pid_hint(), std::optional<std::int32_t>(11));
  vm->set_state(VmState::Paused{.pid = 12, .started_at = t});
  EXPECT_EQ(vm->live_qemu_pid_hint(), std::optional<std::int32_t>(12));
  // A dead pid in the file is passed over, and the hint falls back to the 12 held by the Paused
  // state.
  write_pid(ended_pid());
  EXPECT_EQ(vm->live_qemu_pid_hint(), std::optional<std::int32_t>(12));
  write_pid(live.pid());
  EXPECT_EQ(vm->live_qemu_pid_hint(), std::optional<std::int32_t>(live.pid()));
  fs::remove(paths_.pid_file());
  // Stopping carries no pid, so with the file gone there is nothing left to hint at.
  vm->set_state(VmState::Stopping{});
  EXPECT_EQ(vm->live_qemu_pid_hint(), std::nullopt);
}

TEST_F(Supervisor, SurvivorIsRecordedOnlyWhenAliveAndNotTheCurrentQemu) {
  Sleeper current, survivor;
  auto vm = make();
  // Written after make(), so the supervisor's state stays Stopped; what protects this pid from
  // being recorded is the file, not the state.
  write_pid(current.pid());
  auto log = vm->subscribe_log();

  EXPECT_EQ(vm->note_survivor_if_alive(std::nullopt), std::nullopt);
  EXPECT_EQ(vm->note_survivor_if_alive(ended_pid()), std::nullopt);
  EXPECT_EQ(vm->note_survivor_if_alive(current.pid()), std::nullopt) << "qemu.pid still names it";
  EXPECT_TRUE(vm->live_unconfirmed().empty());
  EXPECT_TRUE(drain(log).empty());

  auto warn = LogLine{LogLevel::Warn,
                   fmt::format("qemu (pid {}) survived an external stop — recorded as survivor", survivor.pid())};
  EXPECT_EQ(vm->note_survivor_if_alive(survivor.pid()), std::optional<std::int32_t>(survivor.pid()));
  // Repeating the call returns the pid and warns again, but the list below still holds it once.
  EXPECT_EQ(vm->note_survivor_if_alive(survivor.pid()), std::optional<std::int32_t>(survivor.pid()));
  EXPECT_EQ(drain(log), (std::vector<LogLine>{warn, warn}));
  EXPECT_EQ(vm->live_unconfirmed(), (std::vector<std::int32_t>{survivor.pid()}));
}

}  // namespace
}  // namespace core::vm
