// Serial pop-out forwarding throughput: 64 MiB (or the MiB given as the
// first argument) of printable lines written into the far end of a socat
// pair of pseudo-terminals, read at the near end the way a pop-out window's
// monitor reads it, against a bare read(2) loop on the same kind of device,
// in the same run.
//
// - read loop: the near end opened raw, read with poll(2) and read(2) into a
//   64 KiB buffer until every byte has come.
// - forwarders: the monitor opened through the serial area as the pages'
//   `open_serial_monitor` does (the registry's open at 921600 baud, which
//   pseudo-terminals ignore, then `spawn_forwarders`), with an emit sink in
//   the place of the window shell: for every "serial-monitor-bytes" event it
//   writes the payload out as JSON text, as the shell does before queueing
//   it for the pages, decodes the base64 and counts the bytes. Timed from
//   the first byte written until the sink has every byte; when bytes are
//   lost to the forwarder falling behind, the run ends 2 s after the last
//   event.
// Each is run three times, taking turns, and the best run is shown. The
// written lines hold no ESC, so every ESC "c" (0x1b 0x63) reaching the sink
// is a terminal reset the forwarder sent after losing output.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/foundation/base/base64.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/devices/serial_monitor/test_support/socat_pair.hpp"
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"
#include "devices/serial/serial.hpp"
#include "support/temp_dir.hpp"

using namespace core;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using serial_monitor::test_devices::Peer;
using serial_monitor::test_devices::SocatPair;

namespace {

constexpr std::uint32_t kBaud = 921600;
constexpr std::string_view kReset = "\x1b" "c";
std::uint64_t kBytes = std::uint64_t(64) << 20;

// 64 KiB of numbered printable lines, CR LF ended.
std::string line_block() {
  std::string block;
  for (int i = 0; block.size() < 65536; ++i)
    block += fmt::format("{:06d} the quick brown fox jumps over the lazy dog 0123456789 ~!@#$%^&*()_+\r\n", i);
  block.resize(65536);
  return block;
}

const std::string& written_block() {
  static const std::string block = line_block();
  return block;
}

struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;   // the written bytes that came
  std::uint64_t reads = 0;   // reads or events that brought them
  std::uint64_t resets = 0;  // ESC "c" that came and was not written
};

double mib_per_s(const Figures& f) { return f.seconds > 0 ? static_cast<double>(f.bytes) / (1 << 20) / f.seconds : 0; }

// Writes kBytes into the far end on a thread of its own.
std::thread start_writer(const std::filesystem::path& far_end) {
  return std::thread([far_end] {
    Peer peer(far_end);
    const std::string& block = written_block();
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

Figures with_read_loop(const SocatPair& pair) {
  rt::UniqueFd fd(::open(pair.a().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw std::runtime_error("open " + pair.a().string() + ": " + std::strerror(errno));
  struct termios t {};
  if (::tcgetattr(fd.get(), &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd.get(), TCSANOW, &t);
  }
  auto t0 = Clock::now();
  auto writer = start_writer(pair.b());
  Figures f;
  static char buf[65536];
  while (f.bytes < kBytes) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      f.bytes += static_cast<std::uint64_t>(n);
      ++f.reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    struct pollfd p {fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;  // nothing for 5 s: the run failed
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  return f;
}

// The emit sink: counts what "serial-monitor-bytes" brings.
// Shared with the emit it gives, so a forwarder still ending after its run
// never calls into a sink that is gone.
class Sink : public std::enable_shared_from_this<Sink> {
 public:
  app::bridges::Emit emit() {
    return [self = shared_from_this()](std::string_view name, const ordered_json& payload) {
      self->take(name, payload);
    };
  }

  // Forgets what came so far; times from `t0`.
  void restart(Clock::time_point t0) {
    std::lock_guard lock(mu_);
    t0_ = t0;
    f_ = {};
    decoded_ = 0;
    previous_ = 0;
  }

  // Waits until `bytes` decoded bytes came, or `quiet` passed without an
  // event; what came.
  Figures wait(std::uint64_t bytes, std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (decoded_ >= bytes) break;
      auto seen = f_.reads;
      if (!cv_.wait_for(lock, quiet, [&] { return decoded_ >= bytes || f_.reads != seen; })) break;
    }
    Figures out = f_;
    // The resets' own bytes are not written bytes.
    out.bytes = decoded_ - out.resets * kReset.size();
    return out;
  }

 private:
  void take(std::string_view name, const ordered_json& payload) {
    if (name != app::serial::kBytesEvent) return;
    // What the window shell makes of every payload before queueing it.
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto bytes = decode_base64(payload["b64"].get_ref<const std::string&>());
    if (!bytes || text.empty()) throw std::runtime_error("bad serial-monitor-bytes payload");
    std::lock_guard lock(mu_);
    std::string_view b(*bytes);
    if (!b.empty() && previous_ == kReset[0] && b[0] == kReset[1]) ++f_.resets;
    for (auto at = b.find(kReset); at != std::string_view::npos; at = b.find(kReset, at + kReset.size())) ++f_.resets;
    if (!b.empty()) previous_ = b.back();
    decoded_ += b.size();
    ++f_.reads;
    f_.seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point t0_ = Clock::now();
  Figures f_;
  std::uint64_t decoded_ = 0;
  char previous_ = 0;
};

Figures with_forwarders(const SocatPair& pair) {
  auto sink = std::make_shared<Sink>();
  auto state = std::make_shared<app::serial::SerialAppState>();
  state->registry = std::make_shared<serial_monitor_registry::SerialMonitorRegistry>();
  state->forwarders = std::make_shared<app::pty_forward::ForwarderRegistry>();
  state->emit = sink->emit();
  const std::string path = pair.a().string();

  auto monitor = rt::block_on(state->registry->open(path, kBaud));
  rt::block_on(app::serial::spawn_forwarders(state, path));
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (monitor->state() != serial_monitor::SerialState::connected() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The connected banner, when the forwarder was there before it, reaches
  // the sink meanwhile; it is not counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto t0 = Clock::now();
  sink->restart(t0);
  auto writer = start_writer(pair.b());
  Figures f = sink->wait(kBytes, std::chrono::seconds(2));
  writer.join();
  rt::block_on(state->registry->close(path));
  state->forwarders->stop_forwarding(path);
  return f;
}

void print(const char* name, const Figures& f, const Figures& floor, const char* per) {
  fmt::print("{:<12} {:8.1f} MiB/s  {:6.2f} s  {:>10} bytes  {:6.0f} bytes/{:<5}  lost {:>9} bytes  "
             "{:>4} ESC c  {:5.2f} x read loop\n",
             name, mib_per_s(f), f.seconds, f.bytes, f.reads ? static_cast<double>(f.bytes) / f.reads : 0.0, per,
             kBytes > f.bytes ? kBytes - f.bytes : 0, f.resets, mib_per_s(f) / mib_per_s(floor));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kBytes = std::stoull(argv[1]) << 20;
  if (written_block().find(kReset) != std::string::npos || written_block().find('\x1b') != std::string::npos) {
    fmt::print(stderr, "the written lines hold an ESC\n");
    return 1;
  }
  test_support::TempDir dir;
  // Three rounds, taking turns; the best of each, so a busy machine's
  // pauses weigh less.
  Figures bare, forwarded;
  std::uint64_t resets = 0;
  auto better = [](const Figures& a, const Figures& b) { return a.seconds == 0 || mib_per_s(b) > mib_per_s(a); };
  for (int round = 0; round < 3; ++round) {
    {
      SocatPair pair(dir / "ttyA", dir / "ttyB");
      auto f = with_read_loop(pair);
      if (better(bare, f)) bare = f;
    }
    {
      SocatPair pair(dir / "ttyC", dir / "ttyD");
      auto f = with_forwarders(pair);
      resets += f.resets;
      if (better(forwarded, f)) forwarded = f;
    }
  }
  fmt::print("serial pop-out forwarding, {} MiB of printable lines through a socat pair of pseudo-terminals, "
             "monitor at {} baud, best of 3\n",
             kBytes >> 20, kBaud);
  print("read loop", bare, bare, "read");
  print("forwarders", forwarded, bare, "event");
  fmt::print("ESC c resets at the sink in all 3 runs: {}\n", resets);
  return 0;
}
