// The credentials watcher on a private configuration directory:
//
// 1. Latency: 100 renames of a new credentials file over "credentials.json",
//    one at a time, each timed from just before the rename to the moment
//    the watcher's event is emitted, less the 150 ms settle time, against a
//    bare inotify read on the same directory seeing the same rename (a
//    thread blocked in read(2), nothing more). p50, p99 and the largest,
//    and the difference per rename (target: at most 5 ms).
// 2. A burst of 1,000 renames over "credentials.json" within 100 ms: how
//    many events the watcher sent for it (target: 1), and how many kernel
//    notifications the bare reader counted for the same burst. The burst's
//    real span is printed: one longer than the 150 ms settle time is two
//    rounds by design.
//
// The directory is made under $TMPDIR, else under /dev/shm.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "connect/connect/watcher.hpp"
#include "core/foundation/base/file.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRenames = 100;
constexpr int kBurst = 1000;
constexpr auto kBurstSpan = std::chrono::milliseconds(100);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string credentials(int n) {
  return fmt::format(R"({{"default_profile":"p","profiles":{{"p":{{"api_url":"https://api","user":{{"email":"u{}@x"}}}}}}}})",
                     n);
}

// Times of what one listener saw, waited for from the bench's thread.
class Arrivals {
 public:
  void note() {
    std::lock_guard lock(mu_);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  // The time of arrival number `n` (0-based), waiting for it.
  Clock::time_point wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return times_.size() > n; });
    return times_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return times_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

// A blocking inotify reader on the directory: every event naming
// credentials.json is one arrival.
class BareReader {
 public:
  explicit BareReader(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC)), wake_(dir / "credentials.json") {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
    thread_ = std::thread([this] { run(); });
  }
  ~BareReader() {
    stop_ = true;
    // A last event wakes the blocked read.
    core::file::write_file(wake_, "");
    thread_.join();
    ::close(fd_);
  }
  Arrivals arrivals;

 private:
  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop_) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->len && std::strcmp(ev->name, "credentials.json") == 0) arrivals.note();
      }
    }
  }
  int fd_;
  fs::path wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Stats {
  double p50, p99, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.99), v.back()};
}

}  // namespace

int main() {
  // A thousand renames within 100 ms need a fast file system: the directory
  // goes to memory (/dev/shm) unless TMPDIR names a place.
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  test_support::TempDir home;
  std::printf("credentials directory under %s\n", home.path().parent_path().c_str());
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / "config").string());
  const fs::path dir = home / "config/lunaric-connect";
  const fs::path file = dir / "credentials.json";
  fs::create_directories(dir);
  core::file::write_file(file, credentials(0));

  Arrivals events;
  auto watcher = app::connect::forward_profile_changes(
      [&](std::string_view, const nlohmann::ordered_json&) { events.note(); });
  if (!watcher) {
    std::fprintf(stderr, "the watcher did not start\n");
    return 1;
  }
  events.wait(0);  // the start-up event
  BareReader bare(dir);

  // 1. One rename at a time.
  std::vector<double> watched, raw, extra;
  for (int i = 1; i <= kRenames; ++i) {
    const fs::path tmp = dir / fmt::format("credentials.json.tmp-{}", i);
    core::file::write_file(tmp, credentials(i));
    const std::size_t seen_bare = bare.arrivals.count();
    const std::size_t seen_events = events.count();
    const auto t0 = Clock::now();
    fs::rename(tmp, file);
    const double b = ms(bare.arrivals.wait(seen_bare) - t0);
    const double w = ms(events.wait(seen_events) - t0) - ms(app::connect::kSettleTime);
    raw.push_back(b);
    watched.push_back(w);
    extra.push_back(w - b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto s_raw = stats(raw), s_watched = stats(watched), s_extra = stats(extra);
  std::printf("rename to event, %d renames (settle time of %.0f ms taken off):\n", kRenames,
              ms(app::connect::kSettleTime));
  std::printf("  bare inotify read   p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", s_raw.p50, s_raw.p99, s_raw.max);
  std::printf("  watcher event       p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", s_watched.p50, s_watched.p99,
              s_watched.max);
  std::printf("  difference          p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (target <= 5 ms)\n", s_extra.p50,
              s_extra.p99, s_extra.max);

  // 2. A burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<fs::path> staged;
  for (int i = 0; i < kBurst; ++i) {
    staged.push_back(dir / fmt::format("credentials.json.tmp-b{}", i));
    core::file::write_file(staged.back(), credentials(10'000 + i));
  }
  const std::size_t events_before = events.count();
  const std::size_t bare_before = bare.arrivals.count();
  const auto start = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    const auto due = start + kBurstSpan * i / kBurst;
    while (Clock::now() < due) {
    }
    fs::rename(staged[static_cast<std::size_t>(i)], file);
  }
  const double span = ms(Clock::now() - start);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("burst of %d renames in %.1f ms: %zu event(s) (target 1), %zu kernel notifications\n", kBurst, span,
              events.count() - events_before, bare.arrivals.count() - bare_before);
  watcher->close();
  return 0;
}
