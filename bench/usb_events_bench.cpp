// USB hot-plug latency: 200 plug/unplug cycles of one board on a umockdev test
// bed, from the uevent to the moment the udev monitor's consumer hands the
// event to its sink (thread, attribute reads, queue, runtime task), against a
// bare libudev monitor on the same bed in the same run (its thread waking in
// poll and receiving the device, nothing more). Each listens alone in its
// turn, the bare monitor first.
//
// Each cycle sends an "add" then a "remove" uevent for the board (which stays
// in the bed's sysfs) and waits for the listener to have each. Latencies are
// from just before the uevent is sent; p50, p99 and the largest. "(sender)"
// is umockdev's own time to send an "add" (it reads the device from sysfs,
// then writes to the socket), part of every figure.
//
// The program needs umockdev's preload library; it starts itself again with
// LD_PRELOAD=libumockdev-preload.so.0 when that is not loaded.
//
//   bench_usb_events --listen <socket> [-- program [args...]]
//
// The bare monitor alone, for a bench that drives a test bed of its own
// (bench/usb_events_page.sh runs it under tests/support/umockdev-plug, the
// test bed in its environment): it connects to the Unix stream socket
// <socket>, starts listening, writes "ready", then starts the program, when
// given, and ends with its exit status (128 + the signal that ended it).
// Each "add" or "remove" uevent of a USB device (device type usb_device)
// becomes the line "<action> <syspath> <ns>", <ns> being CLOCK_MONOTONIC in
// nanoseconds just after the monitor received it (the clock of node's
// process.hrtime).
#include <libudev.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/rt/runtime.hpp"
#include "foundation/pal/usb_linux.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rt = core::rt;
namespace usb = app::pal::usb_linux;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 200;

bool preload_is_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libumockdev-preload") != std::string::npos) return true;
  return false;
}

void ensure_preload(char** argv) {
  if (preload_is_loaded()) return;
  if (std::getenv("USB_BENCH_PRELOADED") != nullptr) {
    fmt::print(stderr, "libumockdev-preload.so.0 could not be preloaded\n");
    std::exit(1);
  }
  const char* old = std::getenv("LD_PRELOAD");
  std::string value = "libumockdev-preload.so.0";
  if (old != nullptr && *old != '\0') value += std::string(":") + old;
  setenv("LD_PRELOAD", value.c_str(), 1);
  setenv("USB_BENCH_PRELOADED", "1", 1);
  execv("/proc/self/exe", argv);
  fmt::print(stderr, "cannot start again: {}\n", std::strerror(errno));
  std::exit(1);
}

// Arrival times, by action ("add" or "remove"), of one listener.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> add, remove;

  void note(bool added) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      (added ? add : remove).push_back(now);
    }
    cv.notify_all();
  }
  bool wait(bool added, std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return (added ? add : remove).size() >= n; });
  }
};

rt::Task<void> arrived(Arrivals* at, bool added) {
  at->note(added);
  co_return;
}

// The bare monitor: poll, receive, note the time.
void bare_monitor(udev_monitor* monitor, Arrivals* at) {
  pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    while (udev_device* device = udev_monitor_receive_device(monitor)) {
      const char* action = udev_device_get_action(device);
      if (action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0))
        at->note(std::strcmp(action, "add") == 0);
      udev_device_unref(device);
    }
  }
}

// --listen: the bare monitor's events as lines on `out`.
void report_events(udev_monitor* monitor, int out) {
  pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    while (udev_device* device = udev_monitor_receive_device(monitor)) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const char* action = udev_device_get_action(device);
      const char* devtype = udev_device_get_devtype(device);
      const char* syspath = udev_device_get_syspath(device);
      if (action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0) &&
          devtype != nullptr && std::strcmp(devtype, "usb_device") == 0 && syspath != nullptr) {
        const auto ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
        const auto line = fmt::format("{} {} {}\n", action, syspath, ns);
        // The bench may have gone; the monitor goes on until the end.
        (void)::send(out, line.data(), line.size(), MSG_NOSIGNAL);
      }
      udev_device_unref(device);
    }
  }
}

int listen_main(const char* socket_path, char** program) {
  if (std::getenv("UMOCKDEV_DIR") == nullptr) {
    fmt::print(stderr, "--listen runs inside a umockdev test bed: UMOCKDEV_DIR is not set\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof addr.sun_path) {
    fmt::print(stderr, "socket path too long: {}\n", socket_path);
    return 2;
  }
  std::strcpy(addr.sun_path, socket_path);
  const int out = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fmt::print(stderr, "cannot connect to {}: {}\n", socket_path, std::strerror(errno));
    return 1;
  }
  udev* ctx = udev_new();
  udev_monitor* monitor = ctx != nullptr ? udev_monitor_new_from_netlink(ctx, "udev") : nullptr;
  if (monitor == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    fmt::print(stderr, "cannot listen to udev events\n");
    return 1;
  }
  std::thread(report_events, monitor, out).detach();
  constexpr char kReady[] = "ready\n";
  (void)::send(out, kReady, sizeof kReady - 1, MSG_NOSIGNAL);
  if (program == nullptr) {
    for (;;) ::pause();
  }
  pid_t child = -1;
  if (const int err = ::posix_spawnp(&child, program[0], nullptr, nullptr, program, environ); err != 0) {
    fmt::print(stderr, "cannot start {}: {}\n", program[0], std::strerror(err));
    std::_Exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
}

double percentile_us(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

std::vector<double> latencies(const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& got) {
  std::vector<double> out;
  for (std::size_t i = 0; i < sent.size() && i < got.size(); ++i)
    out.push_back(std::chrono::duration<double, std::micro>(got[i] - sent[i]).count());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_preload(argv);
  if (argc > 1 && std::strcmp(argv[1], "--listen") == 0) {
    const bool with_program = argc > 4 && std::strcmp(argv[3], "--") == 0;
    if (argc < 3 || (argc > 3 && !with_program)) {
      fmt::print(stderr, "usage: {} --listen <socket> [-- program [args...]]\n", argv[0]);
      return 2;
    }
    return listen_main(argv[2], with_program ? &argv[4] : nullptr);
  }

  UMockdevTestbed* bed = umockdev_testbed_new();
  const gchar* hub_attrs[] = {"idVendor", "1d6b", "idProduct", "0002", "bDeviceClass", "09", nullptr};
  const gchar* board_attrs[] = {"idVendor", "0955", "idProduct", "7020", "bDeviceClass", "00", "product", "Jetson", nullptr};
  const gchar* props[] = {"DEVTYPE", "usb_device", nullptr};
  gchar* hub = umockdev_testbed_add_devicev(bed, "usb", "usb1", nullptr, const_cast<gchar**>(hub_attrs),
                                            const_cast<gchar**>(props));
  gchar* board = umockdev_testbed_add_devicev(bed, "usb", "1-1", hub, const_cast<gchar**>(board_attrs),
                                              const_cast<gchar**>(props));

  struct Row {
    std::string name;
    std::vector<double> v;
  };
  std::vector<Row> rows;
  // 200 cycles with one listener; `seen` is what it had before the first.
  auto cycles = [&](const char* who, Arrivals& at, std::size_t seen) {
    std::vector<Clock::time_point> sent_add, sent_remove, sender_done;
    for (int i = 0; i < kCycles; ++i) {
      sent_add.push_back(Clock::now());
      umockdev_testbed_uevent(bed, board, "add");
      sender_done.push_back(Clock::now());
      const bool added = at.wait(true, seen + i + 1);
      sent_remove.push_back(Clock::now());
      umockdev_testbed_uevent(bed, board, "remove");
      if (!added || !at.wait(false, i + 1)) {
        fmt::print(stderr, "{}: an event was lost in cycle {}\n", who, i);
        g_object_unref(bed);
        std::_Exit(1);
      }
    }
    std::vector<Clock::time_point> adds(at.add.begin() + static_cast<std::ptrdiff_t>(seen), at.add.end());
    rows.push_back({fmt::format("{:<8}(sender)", who), latencies(sent_add, sender_done)});
    rows.push_back({fmt::format("{:<8}add", who), latencies(sent_add, adds)});
    rows.push_back({fmt::format("{:<8}remove", who), latencies(sent_remove, at.remove)});
  };

  // The bare monitor alone, then the monitor under test alone: umockdev
  // writes to one socket after the other, so two listeners at once would not
  // get the same event at the same moment.
  {
    Arrivals bare;
    udev* ctx = udev_new();
    udev_monitor* monitor = udev_monitor_new_from_netlink(ctx, "udev");
    udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", nullptr);
    udev_monitor_enable_receiving(monitor);
    std::thread bare_thread(bare_monitor, monitor, &bare);
    cycles("bare", bare, 0);
    ::shutdown(udev_monitor_get_fd(monitor), SHUT_RDWR);
    bare_thread.join();
    udev_monitor_unref(monitor);  // closed: umockdev forgets its socket
    udev_unref(ctx);
  }
  Arrivals ours;
  auto [tx, rx] = usb::PalEventQueue::channel(usb::kQueueCapacity);
  usb::UsbEventSink sink{.appeared = [&ours](std::optional<std::string>, std::uint64_t, std::uint16_t,
                                             std::uint16_t) { return arrived(&ours, true); },
                         .terminated = [&ours](std::uint64_t) { return arrived(&ours, false); }};
  auto consumer = asio::co_spawn(rt::executor(), usb::consume(std::move(rx), std::move(sink)), asio::use_future);
  std::thread loop([tx = std::move(tx)]() mutable { usb::run_udev_loop(std::move(tx)); });
  if (!ours.wait(true, 1)) {  // the board, enumerated once the monitor listens
    fmt::print(stderr, "the monitor never reported the board\n");
    g_object_unref(bed);
    std::_Exit(1);
  }
  cycles("monitor", ours, 1);

  fmt::print("usb hot-plug latency, {} plug/unplug cycles on a umockdev test bed, uevent to sink (us)\n", kCycles);
  for (const auto& r : rows)
    fmt::print("{:<16} p50 {:8.1f}  p99 {:8.1f}  max {:8.1f}\n", r.name, percentile_us(r.v, 0.5),
               percentile_us(r.v, 0.99), *std::max_element(r.v.begin(), r.v.end()));

  // The figures are out; the threads block in poll for good.
  std::fflush(stdout);
  g_free(board);
  g_free(hub);
  g_object_unref(bed);
  std::_Exit(0);
}
