// Serial throughput: 64 MiB (or the MiB given as the first argument) written
// into one end of a socat pair of pseudo-terminals and read at the other
// end, by a SerialMonitor (its capture kept, one output receiver counting
// every chunk) against `cat` reading the same end, in the same run.
//
// - cat: `cat` on the device, its standard output read through a pipe
//   until every byte has come.
// - monitor: timed from the first byte written until the receiver has every
//   byte; chunks lost to a receiver falling behind are reported (the run
//   then ends 2 s after the last chunk).
// Each is run three times, taking turns, and the best run is shown with its
// bytes per read.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/devices/serial_monitor/serial_monitor.hpp"
#include "core/devices/serial_monitor/test_support/socat_pair.hpp"
#include "support/temp_dir.hpp"

using namespace core;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using serial_monitor::test_devices::Peer;
using serial_monitor::test_devices::SocatPair;

namespace {

std::uint64_t kBytes = std::uint64_t(64) << 20;

struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;
  std::uint64_t reads = 0;  // chunks or reads that brought the bytes
};

double mib_per_s(const Figures& f) { return static_cast<double>(f.bytes) / (1 << 20) / f.seconds; }

// Writes kBytes into the far end on a thread of its own.
std::thread start_writer(const std::filesystem::path& far_end) {
  return std::thread([far_end] {
    Peer peer(far_end);
    const std::string block(65536, 'x');
    for (std::uint64_t left = kBytes; left > 0;) {
      auto n = std::min<std::uint64_t>(left, block.size());
      if (!peer.write(std::string_view(block).substr(0, n), std::chrono::seconds(60))) {
        fmt::print(stderr, "writer stalled\n");
        return;
      }
      left -= n;
    }
  });
}

Figures with_cat(const SocatPair& pair) {
  auto cat = rt::Child::spawn({.program = "cat", .args = {pair.a().string()}, .in = rt::Stdio::Null});
  auto out = cat.take_stdout();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // cat has the device open
  auto t0 = Clock::now();
  auto writer = start_writer(pair.b());
  Figures f;
  char buf[65536];
  while (f.bytes < kBytes) {
    struct pollfd p {out.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;  // nothing for 5 s: the run failed
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    f.bytes += static_cast<std::uint64_t>(n);
    ++f.reads;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  cat.signal(SIGTERM);
  cat.wait_blocking();
  return f;
}

rt::Task<Figures> count_chunks(rt::Broadcast<serial_monitor::SerialBytes>::Receiver rx, Clock::time_point t0) {
  Figures f;
  while (f.bytes < kBytes) {
    auto got = co_await rt::with_timeout(std::chrono::seconds(2), rx.recv_many(1024));
    if (!got) break;
    if (auto* batch = std::get_if<std::vector<serial_monitor::SerialBytes>>(&*got)) {
      for (auto& c : *batch) f.bytes += c.bytes->size();
      f.reads += batch->size();
      f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    } else if (auto* lag = std::get_if<rt::Lagged>(&*got)) {
      f.lost += lag->missed;
    } else {
      break;
    }
  }
  co_return f;
}

Figures with_monitor(const SocatPair& pair) {
  auto monitor = serial_monitor::SerialMonitor::start(pair.a().string(), 115200);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (monitor->state() != serial_monitor::SerialState::connected() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = Clock::now();
  auto counted = asio::co_spawn(rt::executor(), count_chunks(monitor->subscribe_output(), t0), asio::use_future);
  auto writer = start_writer(pair.b());
  Figures f = counted.get();
  writer.join();
  auto kept = rt::block_on(monitor->capture_snapshot(std::nullopt)).size();
  if (kept != serial_monitor::kCaptureLimit) fmt::print(stderr, "capture holds {} bytes\n", kept);
  monitor->close();
  return f;
}

void print(const char* name, const Figures& f, const Figures& floor) {
  fmt::print("{:<10} {:8.1f} MiB/s  {:6.2f} s  {:>10} bytes  {:6.0f} bytes/read  lost {:>6} chunks  {:5.2f} x cat\n",
             name, mib_per_s(f), f.seconds, f.bytes, f.reads ? static_cast<double>(f.bytes) / f.reads : 0.0, f.lost,
             mib_per_s(f) / mib_per_s(floor));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kBytes = std::stoull(argv[1]) << 20;
  test_support::TempDir dir;
  // Three rounds, taking turns; the best of each, so a busy machine's
  // pauses weigh less.
  Figures cat, monitor;
  auto better = [](const Figures& a, const Figures& b) { return a.seconds == 0 || mib_per_s(b) > mib_per_s(a); };
  for (int round = 0; round < 3; ++round) {
    {
      SocatPair pair(dir / "ttyA", dir / "ttyB");
      auto f = with_cat(pair);
      if (better(cat, f)) cat = f;
    }
    {
      SocatPair pair(dir / "ttyC", dir / "ttyD");
      auto f = with_monitor(pair);
      if (better(monitor, f)) monitor = f;
    }
  }
  fmt::print("serial throughput, {} MiB through a socat pair of pseudo-terminals, best of 3\n", kBytes >> 20);
  print("cat", cat, cat);
  print("monitor", monitor, cat);
  return 0;
}
