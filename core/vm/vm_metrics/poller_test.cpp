// The poller against the real QEMU guest agent on a host socket (the "guest"
// is this host) and against a bare listening socket that only counts
// connection attempts. The VM state is a watch channel the test drives.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/vm/qga_client/qga_client.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/vm/vm_metrics/vm_metrics.hpp"
#include "support/rt_test.hpp"
#include "core/foundation/base/file.hpp"
#include "support/guest_agent.hpp"
#include "support/temp_dir.hpp"

namespace qga = core::qga_client;
namespace vmm = core::vm_metrics;
using core::models::VmState;
using test_support::finish;
using test_support::GuestAgent;
using test_support::kQemuGa;
using namespace std::chrono_literals;

namespace {

using Published = std::optional<vmm::VmMetricsSnapshot>;

std::string read_file(const char* path) { return core::file::read_file(path, 1 << 20).value_or(""); }

VmState running() { return VmState::Running{.pid = 4242, .started_at = core::time::now()}; }

// The poll loop on the runtime, with a way to see it end.
struct PollLoop {
  std::optional<core::rt::Watch<VmState>> state{std::in_place, VmState::Stopped{}};
  std::shared_ptr<vmm::VmMetricsPoller> poller;
  std::future<void> done;

  explicit PollLoop(std::filesystem::path socket) {
    poller = std::make_shared<vmm::VmMetricsPoller>(state->subscribe(), std::move(socket));
    done = boost::asio::co_spawn(core::rt::executor(), vmm::VmMetricsPoller::run_poll_loop(poller),
                                 boost::asio::use_future);
  }
  // Closing the state channel ends the loop.
  void close_and_join() {
    state.reset();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the poll loop did not end";
    done.get();
  }
};

// What the guest agent is up to, for a wait that ran out: whether it runs
// and whether it answers a snapshot of its own.
std::string agent_report(GuestAgent& agent) {
  std::ostringstream out;
  out << "qemu-ga " << (agent.running() ? "runs" : "has ended") << ", "
      << (agent.accepts_connections() ? "takes connections" : "takes no connection") << ", "
      << (finish(qga::snapshot(agent.socket())) ? "answers a snapshot" : "answers no snapshot");
  return out.str();
}

// Waits up to 30 s for the next publication that satisfies `want`.
template <typename F>
Published next_matching(core::rt::Watch<Published>::Receiver& rx, GuestAgent& agent, const char* step, F want) {
  for (;;) {
    auto v = finish(core::rt::with_timeout(30s, rx.changed()), 60s);
    if (!v) {
      ADD_FAILURE() << step << ": nothing published within 30 s; " << agent_report(agent);
      return std::nullopt;
    }
    if (!*v) {
      ADD_FAILURE() << step << ": the snapshot channel closed";
      return std::nullopt;
    }
    if (want(**v)) return **v;
  }
}

TEST(PollerWithAgent, FollowsTheVmState) {
  if (!std::filesystem::exists(kQemuGa)) GTEST_FAIL() << kQemuGa << " missing (Debian package qemu-guest-agent)";
  GuestAgent agent;
  ASSERT_TRUE(std::filesystem::exists(agent.socket()));
  PollLoop loop(agent.socket());
  auto rx = loop.poller->subscribe();
  EXPECT_EQ(loop.poller->snapshot(), std::nullopt);

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto host_mem = qga::parse_meminfo(read_file("/proc/meminfo"));
  ASSERT_TRUE(host_mem);

  // Running: the first snapshot has no percentage (one CPU sample only).
  loop.state->send(running());
  auto first = next_matching(rx, agent, "the first snapshot", [](const Published& p) { return p.has_value(); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->memory);
  EXPECT_EQ(first->memory->total_bytes, host_mem->total_bytes);
  EXPECT_EQ(first->hostname, std::string(host));
  EXPECT_EQ(first->cpu_pct, std::nullopt);
  ASSERT_TRUE(first->cpus);
  EXPECT_GE(*first->cpus, 1u);
  EXPECT_EQ(loop.poller->snapshot(), rx.borrow());

  // The next poll measures against the first sample.
  auto second = next_matching(rx, agent, "the second snapshot", [](const Published& p) { return p.has_value(); });
  ASSERT_TRUE(second && second->cpu_pct);
  EXPECT_GE(*second->cpu_pct, 0.0);
  EXPECT_LE(*second->cpu_pct, 100.0);
  EXPECT_GT(second->timestamp, first->timestamp);

  // Hibernated: empty.
  loop.state->send(VmState::Paused{.pid = 4242, .started_at = core::time::now()});
  next_matching(rx, agent, "empty once paused", [](const Published& p) { return !p.has_value(); });
  EXPECT_EQ(loop.poller->snapshot(), std::nullopt);

  // Woken: polled again, and the old CPU sample was dropped.
  loop.state->send(running());
  auto again = next_matching(rx, agent, "a snapshot once running again", [](const Published& p) { return p.has_value(); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cpu_pct, std::nullopt);

  // Stopped: empty again.
  loop.state->send(VmState::Stopped{});
  next_matching(rx, agent, "empty once stopped", [](const Published& p) { return !p.has_value(); });
  EXPECT_EQ(loop.poller->snapshot(), std::nullopt);

  loop.close_and_join();
}

// A listening Unix socket that only records whether anyone connected.
class Listener {
 public:
  explicit Listener(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
    }
  }
  ~Listener() { close(); }
  // True when a connection is waiting, after at most `wait`.
  bool connected_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // Later attempts fail at once instead of waiting for an answer.
  void close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(PollerIdle, NoConnectionWhileNotRunning) {
  test_support::TempDir dir;
  Listener listener(dir / "qga.sock");
  PollLoop loop(dir / "qga.sock");

  // The loop passes through several states that are not Running.
  EXPECT_FALSE(listener.connected_within(300ms)) << "connected while Stopped";
  loop.state->send(VmState::Starting{});
  loop.state->send(VmState::Error{"boom"});
  EXPECT_FALSE(listener.connected_within(300ms)) << "connected while not Running";
  EXPECT_EQ(loop.poller->snapshot(), std::nullopt);

  // Running: the very next thing is a connection attempt.
  loop.state->send(running());
  EXPECT_TRUE(listener.connected_within(30s)) << "no connection once Running";
  listener.close();

  // Nothing answered, so nothing was published.
  EXPECT_EQ(loop.poller->snapshot(), std::nullopt);
  loop.close_and_join();
  EXPECT_EQ(loop.poller->snapshot(), std::nullopt);
}

}  // namespace
