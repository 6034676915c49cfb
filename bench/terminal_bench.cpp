// Terminal sessions: output throughput of a local-shell session to one
// subscriber, against a bare blocking read loop of a PTY master running the
// same command in the same run; and the keystroke echo round trip through
// `cat` on the session's PTY.
//
// - throughput: `head -c N /dev/urandom | base64` (N = 256 MiB, or the MiB
//   given as the first argument) under `sh -c`, on an 80 x 24 PTY.
//   bare: read(2) of 4,096 bytes at a time until EIO. session: a
//   TerminalPty (as the registry spawns it) with one receiver counting
//   every chunk until the channel closes; lost chunks (the receiver
//   falling behind) are reported.
// - echo: `stty raw -echo; exec cat` on a TerminalPty; one byte written to
//   the session, timed until that byte arrives in its output; 1,000 times
//   after 50 unmeasured ones. p50, p99 and the largest.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/runs/pty/pty_core.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/runs/terminal_session/pty.hpp"

using namespace core;
using terminal_session::TerminalBytes;
using terminal_session::TerminalPty;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

std::uint64_t kInputBytes = std::uint64_t(256) << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mib_per_s(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / (1 << 20) / s; }

struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;
};

pty::PtyCommand producer() {
  return {.program = "/bin/sh", .args = {"-c", fmt::format("head -c {} /dev/urandom | base64", kInputBytes)}};
}

Figures bare() {
  auto t0 = Clock::now();
  auto opened = pty::detail::spawn_on_pty(producer(), 80, 24);
  int fd = opened.reader.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  opened.writer.reset();
  char buf[pty::kReadSize];
  Figures f;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child is gone
    f.bytes += static_cast<std::uint64_t>(n);
  }
  f.seconds = seconds_since(t0);
  int status;
  ::waitpid(opened.child.pid, &status, 0);
  return f;
}

rt::Task<Figures> count_until_closed(rt::Broadcast<TerminalBytes>::Receiver rx, Clock::time_point t0) {
  Figures f;
  for (;;) {
    auto r = co_await rx.recv_many(1024);
    if (auto* batch = std::get_if<std::vector<TerminalBytes>>(&r)) {
      for (auto& c : *batch) f.bytes += c.bytes->size();
      f.seconds = seconds_since(t0);
    } else if (auto* lag = std::get_if<rt::Lagged>(&r)) {
      f.lost += lag->missed;
    } else {
      co_return f;
    }
  }
}

Figures session() {
  auto t0 = Clock::now();
  std::optional<TerminalPty> pty = TerminalPty::spawn(producer(), 80, 24);
  auto counted = asio::co_spawn(rt::executor(), count_until_closed(pty->subscribe_output(), t0), asio::use_future);
  // The channel closes once the child has ended, its output is read and
  // no handle is left.
  pty.reset();
  return counted.get();
}

rt::Task<std::vector<double>> echo_round_trips(int warmup, int measured) {
  auto pty = TerminalPty::spawn({.program = "/bin/sh", .args = {"-c", "stty raw -echo; echo ready; exec cat"}}, 80, 24);
  auto rx = pty.subscribe_output();
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    auto r = co_await rx.recv();
    if (auto* c = std::get_if<TerminalBytes>(&r)) seen += *c->bytes;
    if (std::holds_alternative<rt::Closed>(r)) co_return std::vector<double>{};
  }
  std::vector<double> micros;
  for (int i = 0; i < warmup + measured; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto t0 = Clock::now();
    if (!co_await pty.write(std::string(1, key))) break;
    for (bool found = false; !found;) {
      auto r = co_await rx.recv();
      if (auto* c = std::get_if<TerminalBytes>(&r)) found = c->bytes->find(key) != std::string::npos;
      if (std::holds_alternative<rt::Closed>(r)) co_return micros;
    }
    if (i >= warmup) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)co_await pty.close_with(false);
  co_return micros;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print(const char* name, const Figures& f, const Figures& floor) {
  fmt::print("{:<22} {:8.1f} MiB/s  {:6.2f} s  {:>10} bytes  lost {:>6} chunks  {:5.2f} x bare\n", name,
             mib_per_s(f.bytes, f.seconds), f.seconds, f.bytes, f.lost,
             mib_per_s(f.bytes, f.seconds) / mib_per_s(floor.bytes, floor.seconds));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kInputBytes = std::stoull(argv[1]) << 20;

  const auto floor = bare();
  const auto through = session();
  fmt::print("terminal session output: head -c {} MiB /dev/urandom | base64 on a PTY\n", kInputBytes >> 20);
  print("bare read loop", floor, floor);
  print("TerminalPty subscriber", through, floor);

  auto trips = rt::block_on(echo_round_trips(50, 1000));
  if (trips.size() == 1000) {
    fmt::print("keystroke echo through cat: p50 {:.0f} us  p99 {:.0f} us  max {:.0f} us  ({} keys)\n",
               percentile(trips, 0.50), percentile(trips, 0.99), percentile(trips, 1.0), trips.size());
  } else {
    fmt::print("keystroke echo: only {} round trips completed\n", trips.size());
  }
  rt::Runtime::shared().shutdown();
  const bool ok = floor.bytes > 0 && through.bytes + through.lost * pty::kReadSize >= floor.bytes / 2 && trips.size() == 1000;
  return ok ? 0 : 1;
}
