// Throughput of a provisioning run's output: 1 GiB (or the MiB given as the
// first argument) written by a child
// through a PTY and read by a ProvisionPty (its capture, with and without an
// output receiver), against a bare blocking read loop of a PTY master fed
// by the same child program, in the same run.
//
// - bare: read(2) of 4,096 bytes at a time until EIO, nothing kept.
// - capture: ProvisionPty with no receiver (chunks dropped after the
//   capture); timed until the child's end is published.
// - capture + receiver: one receiver counting every chunk, as the run's
//   bytes task does; timed until the last chunk arrived. Lost chunks (the
//   receiver falling behind) are reported.
#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <fmt/format.h>

#include "core/runs/provision_pty/provision_pty.hpp"
#include "core/runs/pty/pty_core.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "support/temp_dir.hpp"

using namespace core;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

// 1 GiB unless the first argument gives another size in MiB.
std::uint64_t kBytes = std::uint64_t(1) << 30;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mib_per_s(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / (1 << 20) / s; }

struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lost = 0;
};

Figures bare(const std::filesystem::path& writer) {
  auto t0 = Clock::now();
  auto opened = pty::detail::spawn_on_pty({.program = writer.string()}, 120, 32);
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

rt::Task<provision_pty::ProvisionState> until_exited(rt::Watch<provision_pty::ProvisionState>::Receiver rx) {
  auto s = rx.borrow_and_update();
  while (s.is_running()) {
    auto next = co_await rx.changed();
    if (!next) break;
    s = *next;
  }
  co_return s;
}

rt::Task<Figures> count_until_closed(rt::Broadcast<provision_pty::ProvisionBytes>::Receiver rx, Clock::time_point t0) {
  Figures f;
  for (;;) {
    auto r = co_await rx.recv_many(1024);
    if (auto* batch = std::get_if<std::vector<provision_pty::ProvisionBytes>>(&r)) {
      for (auto& c : *batch) f.bytes += c.bytes->size();
      f.seconds = seconds_since(t0);
    } else if (auto* lag = std::get_if<rt::Lagged>(&r)) {
      f.lost += lag->missed;
    } else {
      co_return f;
    }
  }
}

Figures with_capture(const std::filesystem::path& writer, const std::string& dir, bool receiver) {
  auto t0 = Clock::now();
  std::optional<provision_pty::ProvisionPty> run =
      provision_pty::ProvisionPty::start(writer, dir, "bench", std::nullopt, std::nullopt, {}, 120, 32);
  std::future<Figures> counted;
  if (receiver) counted = asio::co_spawn(rt::executor(), count_until_closed(run->subscribe_output(), t0), asio::use_future);
  asio::co_spawn(rt::executor(), until_exited(run->subscribe_state()), asio::use_future).get();
  Figures f{seconds_since(t0), kBytes, 0};
  const auto kept = run->capture_snapshot(std::nullopt).size();
  if (kept != provision_pty::CaptureRing::kCapacity) fmt::print(stderr, "capture holds {} bytes\n", kept);
  run.reset();
  if (receiver) f = counted.get();
  return f;
}

void print(const char* name, const Figures& f, const Figures& floor) {
  fmt::print("{:<20} {:8.1f} MiB/s  {:6.2f} s  {:>10} bytes  lost {:>6} chunks  {:5.2f} x bare\n", name,
             mib_per_s(f.bytes, f.seconds), f.seconds, f.bytes, f.lost,
             mib_per_s(f.bytes, f.seconds) / mib_per_s(floor.bytes, floor.seconds));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kBytes = std::stoull(argv[1]) << 20;
  test_support::TempDir dir;
  auto writer = dir.write("writer", fmt::format("#!/bin/sh\nexec head -c {} /dev/zero\n", kBytes));
  std::filesystem::permissions(writer, std::filesystem::perms::owner_all);

  auto floor = bare(writer);
  auto capture = with_capture(writer, dir.path().string(), false);
  auto received = with_capture(writer, dir.path().string(), true);
  fmt::print("provisioning output, {} MiB through a PTY\n", kBytes >> 20);
  print("bare read loop", floor, floor);
  print("capture", capture, floor);
  print("capture + receiver", received, floor);
  rt::Runtime::shared().shutdown();
  return floor.bytes == kBytes ? 0 : 1;
}
