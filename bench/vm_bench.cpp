// Figures of the VM side against real peers:
//
// - the monitor round trip: `query-status` over a new QMP connection per call
//   (as the supervisor polls it) against a real QEMU without a guest;
// - one metrics pass: every request of qga_client::snapshot against a real
//   qemu-ga serving a Unix socket on the host;
// - the containers watcher under a burst of `docker events` lines from the
//   docker stand-in: how many `docker ps` runs the burst costs and how long
//   after the last event the last listing starts and is published.
//
// Every process started here is killed and waited for before the end: in a
// container without an init that reaps orphans, a daemonized QEMU would stay
// behind as a zombie, so this process makes itself the subreaper of its
// descendants and waits for QEMU itself.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/vm/containers_watcher/containers_watcher.hpp"
#include "core/vm/qemu/qmp.hpp"
#include "core/vm/qga_client/qga_client.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/vm/vm/host_probes.hpp"
#include "fake_docker/paths.hpp"
#include "support/guest_agent.hpp"
#include "support/temp_dir.hpp"

using namespace core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace cw = core::containers_watcher;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr const char* kQemu = "/usr/bin/qemu-system-x86_64";
constexpr int kQmpWarmUp = 20;
constexpr int kQmpCalls = 500;
constexpr int kSnapshotWarmUp = 2;
constexpr int kSnapshots = 20;
constexpr int kEventsPerSecond = 1000;
constexpr int kBurstSeconds = 10;
// The watcher counts as settled once no listing has started for this long
// after the burst.
constexpr std::chrono::milliseconds kQuiet{2000};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long long unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The value below which `share` (0 to 1) of the sorted samples fall.
double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// ---------------------------------------------------------------------------
// QMP

// A daemonized QEMU without a guest, its monitor on a Unix socket. The
// daemon is reparented to this process (the subreaper), which kills and waits
// for it by the pid it wrote.
class DaemonQemu {
  static void reap_orphans() {
    int st = 0;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
  }

 public:
  explicit DaemonQemu(const fs::path& dir) : socket_(dir / "qmp.sock"), pid_file_(dir / "qemu.pid") {
    auto launcher = rt::Child::spawn({.program = kQemu,
                                      .args = {"-machine", "none", "-nodefaults", "-display", "none", "-qmp",
                                               "unix:" + socket_.string() + ",server=on,wait=off", "-pidfile",
                                               pid_file_.string(), "-daemonize"},
                                      .in = rt::Stdio::Null,
                                      .out = rt::Stdio::Null,
                                      .err = rt::Stdio::Inherit});
    // The launcher returns once the daemon is set up.
    auto status = launcher.wait_blocking();
    // QEMU forks twice; the middle process, orphaned when the launcher
    // exits, is now this process's child. Nothing else of ours runs here.
    reap_orphans();
    if (!status.success()) throw std::runtime_error(fmt::format("{} exited {}", kQemu, status.code_or_minus_one()));
    auto pid = vm::read_live_pid(pid_file_);
    if (!pid) throw std::runtime_error("QEMU wrote no pid file of a live process");
    pid_ = *pid;
  }
  ~DaemonQemu() { stop(); }
  DaemonQemu(const DaemonQemu&) = delete;
  DaemonQemu& operator=(const DaemonQemu&) = delete;

  // Kills QEMU and waits for it; false when it could not be waited for.
  bool stop() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGKILL);
    int st = 0;
    bool reaped = ::waitpid(pid_, &st, 0) == pid_;
    pid_ = 0;
    reap_orphans();
    return reaped;
  }

  const fs::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path socket_;
  fs::path pid_file_;
  pid_t pid_ = 0;
};

rt::Task<std::vector<double>> qmp_round_trips(fs::path socket) {
  // The monitor may take a moment to answer after the daemon is up.
  auto deadline = Clock::now() + 20s;
  while (!(co_await qemu::qmp_paused(socket))) {
    if (Clock::now() > deadline) throw std::runtime_error("QEMU's monitor never answered");
    co_await rt::sleep_for(20ms);
  }
  for (int i = 0; i < kQmpWarmUp; ++i) co_await qemu::qmp_paused(socket);
  std::vector<double> samples;
  samples.reserve(kQmpCalls);
  int unanswered = 0;
  for (int i = 0; i < kQmpCalls; ++i) {
    auto t0 = Clock::now();
    auto paused = co_await qemu::qmp_paused(socket);
    samples.push_back(ms_since(t0));
    if (!paused) ++unanswered;
  }
  if (unanswered) throw std::runtime_error(fmt::format("{} of {} queries had no answer", unanswered, kQmpCalls));
  co_return samples;
}

void bench_qmp() {
  test_support::TempDir dir;
  DaemonQemu qemu(dir.path());
  auto samples = rt::block_on(qmp_round_trips(qemu.socket()));
  pid_t pid = qemu.pid();
  bool reaped = qemu.stop();
  std::sort(samples.begin(), samples.end());
  fmt::print("qmp query-status: {} calls, a new connection each, against a real QEMU (-machine none)\n",
             samples.size());
  fmt::print("  p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms\n", percentile(samples, 0.50), percentile(samples, 0.99),
             samples.back());
  if (!reaped || vm::pid_alive(pid)) fmt::print("  warning: QEMU {} could not be waited for\n", pid);
}

// ---------------------------------------------------------------------------
// Guest agent

struct SnapshotFigures {
  std::vector<double> samples;
  std::optional<qga_client::GuestSnapshot> last;
  int empty = 0;
};

// Fills `out`. (Passed in rather than returned: g++ 12 gives a false
// mismatched new/delete warning for this result type through block_on.)
rt::Task<void> snapshot_passes(fs::path socket, std::shared_ptr<SnapshotFigures> out) {
  for (int i = 0; i < kSnapshotWarmUp; ++i) co_await qga_client::snapshot(socket);
  auto& f = *out;
  for (int i = 0; i < kSnapshots; ++i) {
    auto t0 = Clock::now();
    auto snap = co_await qga_client::snapshot(socket);
    f.samples.push_back(ms_since(t0));
    if (snap) f.last = std::move(snap);
    else ++f.empty;
  }
}

void bench_snapshot() {
  test_support::GuestAgent agent;
  auto figures = std::make_shared<SnapshotFigures>();
  rt::block_on(snapshot_passes(agent.socket(), figures));
  auto& f = *figures;
  bool agent_alive = vm::read_live_pid(agent.socket().parent_path() / "qemu-ga.pid").has_value();
  agent.stop();
  std::sort(f.samples.begin(), f.samples.end());
  fmt::print("qga snapshot: {} full passes against a real qemu-ga on the host\n", f.samples.size());
  fmt::print("  p50 {:.1f} ms, max {:.1f} ms\n", percentile(f.samples, 0.50), f.samples.back());
  if (f.empty)
    fmt::print("  warning: {} passes came back empty; the agent was {} at the end\n", f.empty,
               agent_alive ? "still running" : "gone");
  if (!f.last) return;
  const auto& s = *f.last;
  std::vector<std::string> parts;
  if (s.memory) parts.emplace_back("memory");
  if (s.cpu) parts.emplace_back(fmt::format("cpu ({} processors)", s.cpu->cpus));
  if (s.load) parts.emplace_back("load");
  if (!s.filesystems.empty()) parts.emplace_back(fmt::format("{} file systems", s.filesystems.size()));
  if (s.os) parts.emplace_back("os");
  if (s.host_name) parts.emplace_back("host name");
  if (s.uptime) parts.emplace_back("uptime");
  if (!s.network.empty()) parts.emplace_back(fmt::format("{} interfaces", s.network.size()));
  fmt::print("  last answered pass has: {}\n", fmt::join(parts, ", "));
}

// ---------------------------------------------------------------------------
// Containers watcher

// What the stand-in logged: when `docker events` started, when its burst
// ended and how many lines it wrote, and when each `docker ps` started.
struct StandInLog {
  std::optional<long long> events_start_ms;
  std::optional<int> events_pid;
  std::optional<long long> burst_end_ms;
  long long emitted = 0;
  std::vector<long long> ps_ms;
};

StandInLog read_stand_in_log(const fs::path& path) {
  StandInLog out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto v = Json::parse(line, nullptr, false);
    if (!v.is_object() || !v.contains("t_ms")) continue;
    long long t = v["t_ms"].get<long long>();
    if (v.contains("emitted")) {
      out.burst_end_ms = t;
      out.emitted = v["emitted"].get<long long>();
    } else if (v.contains("args") && !v["args"].empty()) {
      if (v["args"][0] == "ps") out.ps_ms.push_back(t);
      else if (v["args"][0] == "events" && !out.events_start_ms) {
        out.events_start_ms = t;
        out.events_pid = v["pid"].get<int>();
      }
    }
  }
  return out;
}

struct Publications {
  std::atomic<long long> last_ms{0};
  std::atomic<int> count{0};
};

// Notes the time of every publication this receiver wakes for; ends when the
// watcher goes.
rt::Task<void> record_publications(rt::Watch<cw::ContainerList>::Receiver rx, std::shared_ptr<Publications> pubs) {
  for (;;) {
    auto list = co_await rx.changed();
    if (!list) co_return;
    pubs->last_ms = unix_ms();
    ++pubs->count;
  }
}

// Runs one events cycle of the watcher until the burst is over and no listing
// has started for kQuiet, then cancels it (which kills `docker events`).
rt::Task<StandInLog> follow_burst(std::shared_ptr<cw::ContainersWatcher> watcher, fs::path log) {
  auto strand = asio::make_strand(rt::executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand, watcher->run_event_loop_once(),
                 asio::bind_cancellation_slot(signal->slot(), [signal, ended](std::exception_ptr) { *ended = true; }));
  // A reader that falls behind holds the stand-in's writes back, which
  // stretches the burst; give it up to three times its nominal length.
  auto deadline = Clock::now() + std::chrono::seconds(3 * kBurstSeconds);
  StandInLog seen;
  for (;;) {
    co_await rt::sleep_for(50ms);
    seen = read_stand_in_log(log);
    if (seen.burst_end_ms) {
      long long last = std::max(*seen.burst_end_ms, seen.ps_ms.empty() ? 0 : seen.ps_ms.back());
      if (unix_ms() - last >= kQuiet.count()) break;
    }
    if (*ended || Clock::now() > deadline) break;
  }
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  while (!*ended) co_await rt::sleep_for(10ms);
  co_return read_stand_in_log(log);
}

void bench_watcher() {
  test_support::TempDir dir;
  auto log = dir / "log.jsonl";
  auto state = dir.write("state.json", Json::array({
                                           {{"ID", std::string(64, 'a')},
                                            {"Image", "alpine:3.20"},
                                            {"Names", "web"},
                                            {"Status", "Up 2 minutes"},
                                            {"CreatedAt", "2025-01-01 10:00:00 +0000 UTC"},
                                            {"Labels", "com.example.role=web"},
                                            {"State", "running"},
                                            {"Command", "\"sh\""}},
                                           {{"ID", std::string(64, 'b')},
                                            {"Image", "postgres:16"},
                                            {"Names", "db"},
                                            {"Status", "Up 3 minutes"},
                                            {"CreatedAt", "2025-01-01 09:00:00 +0000 UTC"},
                                            {"Labels", ""},
                                            {"State", "running"},
                                            {"Command", "\"postgres\""}},
                                       })
                                           .dump());
  // The stand-in reads its script from the environment it inherits.
  ::setenv("FAKE_DOCKER_STATE", state.c_str(), 1);
  ::setenv("FAKE_DOCKER_LOG", log.c_str(), 1);
  ::setenv("FAKE_DOCKER_EVENTS_RATE", fmt::format("{}:{}", kEventsPerSecond, kBurstSeconds).c_str(), 1);
  for (const char* name : {"FAKE_DOCKER_EVENTS", "FAKE_DOCKER_PS_EXIT", "FAKE_DOCKER_RM_EXIT"}) ::unsetenv(name);

  auto docker = fs::path(test_support::kFakeDockerBinDir) / "docker";
  auto watcher = cw::ContainersWatcher::create(std::nullopt, std::nullopt,
                                               [docker] { return std::optional<fs::path>(docker); });
  auto pubs = std::make_shared<Publications>();
  rt::spawn(record_publications(watcher->subscribe(), pubs));
  auto seen = rt::block_on(follow_burst(watcher, log));
  auto listed = watcher->snapshot().size();
  watcher.reset();

  // `docker events` is killed when the cycle ends; make sure it has gone.
  if (seen.events_pid) {
    auto deadline = Clock::now() + 2s;
    while (vm::pid_alive(*seen.events_pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (vm::pid_alive(*seen.events_pid)) {
      ::kill(*seen.events_pid, SIGKILL);
      fmt::print("  warning: docker events {} outlived its cycle\n", *seen.events_pid);
    }
  }

  fmt::print("containers watcher: {} event lines a second for {} s from the docker stand-in, {} ms settle\n",
             kEventsPerSecond, kBurstSeconds, cw::kSettle.count());
  if (!seen.events_start_ms || !seen.burst_end_ms) {
    fmt::print("  warning: the burst did not run to its end ({} ps runs logged)\n", seen.ps_ms.size());
    return;
  }
  auto in_burst = std::count_if(seen.ps_ms.begin(), seen.ps_ms.end(), [&](long long t) {
    return t >= *seen.events_start_ms && t <= *seen.burst_end_ms;
  });
  long long burst_ms = *seen.burst_end_ms - *seen.events_start_ms;
  long long bound = burst_ms / cw::kSettle.count() + 1;
  long long nominal_bound = kBurstSeconds * 1000 / cw::kSettle.count() + 1;
  double burst_s = static_cast<double>(burst_ms) / 1000.0;
  fmt::print("  events emitted: {} in {:.2f} s ({:.0f} lines/s; the stand-in writes only as fast as it is read)\n",
             seen.emitted, burst_s, static_cast<double>(seen.emitted) / burst_s);
  fmt::print("  docker ps runs: {} in all: {} before docker events started, {} during the burst, {} after it\n",
             seen.ps_ms.size(),
             std::count_if(seen.ps_ms.begin(), seen.ps_ms.end(), [&](long long t) { return t < *seen.events_start_ms; }),
             in_burst, std::count_if(seen.ps_ms.begin(), seen.ps_ms.end(), [&](long long t) { return t > *seen.burst_end_ms; }));
  fmt::print("  bound on runs during the burst: {} ms / {} ms + 1 = {} ({} for the nominal {} s)\n", burst_ms,
             cw::kSettle.count(), bound, nominal_bound, kBurstSeconds);
  if (!seen.ps_ms.empty())
    fmt::print("  last event to start of last docker ps: {} ms\n", seen.ps_ms.back() - *seen.burst_end_ms);
  if (pubs->count > 0)
    fmt::print("  last event to last publication: {} ms ({} publications seen, {} containers listed)\n",
               pubs->last_ms.load() - *seen.burst_end_ms, pubs->count.load(), listed);
}

}  // namespace

// With arguments ("qmp", "qga", "containers"), only those figures.
int main(int argc, char** argv) {
  std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](const char* name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  // Orphaned descendants (the daemonized QEMU) become children of this
  // process, so that they can be waited for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    if (wanted("qmp")) bench_qmp();
    if (wanted("qga")) bench_snapshot();
    if (wanted("containers")) bench_watcher();
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench_vm: {}\n", e.what());
    return 1;
  }
  return 0;
}
