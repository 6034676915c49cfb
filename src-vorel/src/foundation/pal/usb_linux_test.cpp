// The udev monitor against the real libudev, over a umockdev test bed: the
// program runs with umockdev's preload library (ctest starts it through
// umockdev-wrapper), so libudev enumerates the bed's /sys and its netlink
// monitor receives the bed's uevents. Without the preload the tests of the
// monitor skip.
//
// Run with --print-usb-events the program is instead a small client of the
// monitor for the helper's test: it prints one line per event the sink gets.
#include "foundation/pal/usb_linux.hpp"

#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = core::rt;
using namespace std::chrono_literals;
using namespace app::pal::usb_linux;

constexpr auto kPatience = 10s;  // only a guard against a hang

bool preload_is_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libumockdev-preload") != std::string::npos) return true;
  return false;
}

std::string describe(const PalEvent& e) {
  if (const auto* a = std::get_if<Appeared>(&e))
    return fmt::format("Appeared({}, {:#x}, {:04x}:{:04x}, class {:02x})", a->product.value_or("<none>"), a->location_id,
                       a->vid, a->pid, a->device_class);
  return fmt::format("Terminated({:#x})", std::get<Terminated>(e).location_id);
}

std::string describe(const std::vector<PalEvent>& events) {
  std::string out;
  for (const auto& e : events) out += describe(e) + "\n";
  return out;
}

// What the sink was handed, in order. The sink is not given the device
// class, so the Appeared events recorded here carry class 0.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PalEvent> got;
  int active = 0;
  int most_active = 0;
  std::chrono::milliseconds delay{0};

  // Everything recorded once there are at least `n` events, or after the
  // guard's time.
  std::vector<PalEvent> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return got.size() >= n; });
    return got;
  }
};

rt::Task<void> record(std::shared_ptr<Recorder> rec, PalEvent event) {
  {
    std::lock_guard lock(rec->mu);
    rec->most_active = std::max(rec->most_active, ++rec->active);
  }
  if (rec->delay.count() > 0) co_await rt::sleep_for(rec->delay);
  {
    std::lock_guard lock(rec->mu);
    --rec->active;
    rec->got.push_back(std::move(event));
  }
  rec->cv.notify_all();
}

UsbEventSink sink_of(std::shared_ptr<Recorder> rec) {
  return UsbEventSink{
      .appeared =
          [rec](std::optional<std::string> product, std::uint64_t loc, std::uint16_t vid, std::uint16_t pid) {
            return record(rec, Appeared{std::move(product), loc, vid, pid, 0});
          },
      .terminated = [rec](std::uint64_t loc) { return record(rec, Terminated{loc}); }};
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A test bed with a root hub, and the monitor's thread and consumer on it.
class UdevMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!preload_is_loaded()) GTEST_SKIP() << "umockdev's preload library is not loaded: run under umockdev-wrapper";
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / "config").string())
        .set("XDG_DATA_HOME", (home_ / "data").string())
        .set("XDG_STATE_HOME", (home_ / "state").string())
        .set("XDG_CACHE_HOME", (home_ / "cache").string());
    bed_ = umockdev_testbed_new();
    hub_ = add("usb1", "", {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"bDeviceClass", "09"}});
  }

  void TearDown() override {
    hang_up();
    held_.reset();  // a thread waiting for room gives up
    if (loop_.joinable()) loop_.join();
    if (consumer_.valid()) {
      EXPECT_EQ(consumer_.wait_for(kPatience), std::future_status::ready) << "consumer still running";
    }
    if (bed_ != nullptr) g_object_unref(bed_);
  }

  // Adds a device to the bed (under `parent`, a syspath, or at the top); under
  // the preload umockdev announces it with an "add" uevent.
  std::string add(const std::string& name, const std::string& parent, const Attributes& attributes,
                  const char* devtype = "usb_device") {
    std::vector<const gchar*> attrs;
    for (const auto& [key, value] : attributes) {
      attrs.push_back(key.c_str());
      attrs.push_back(value.c_str());
    }
    attrs.push_back(nullptr);
    const gchar* props[] = {"DEVTYPE", devtype, nullptr};
    gchar* path = umockdev_testbed_add_devicev(bed_, "usb", name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                               const_cast<gchar**>(attrs.data()), const_cast<gchar**>(props));
    EXPECT_NE(path, nullptr) << name;
    std::string syspath = path != nullptr ? path : "";
    g_free(path);
    return syspath;
  }

  std::string add_board(const std::string& name, const std::string& vid, const std::string& pid,
                        const std::string& product) {
    return add(name, hub_, {{"idVendor", vid}, {"idProduct", pid}, {"bDeviceClass", "00"}, {"product", product}});
  }

  void uevent(const std::string& syspath, const char* action) { umockdev_testbed_uevent(bed_, syspath.c_str(), action); }

  // Starts the thread; the queue's receiver is kept (held_) for the test.
  void start_thread(UdevLoopHooks hooks = {}) {
    auto [tx, rx] = PalEventQueue::channel(kQueueCapacity);
    held_.emplace(std::move(rx));
    loop_ = std::thread([tx = std::move(tx), hooks = std::move(hooks)]() mutable {
      run_udev_loop(std::move(tx), std::move(hooks));
    });
  }

  // Hands the held receiver to consume, recording into rec_.
  void start_consumer() {
    consumer_ = asio::co_spawn(rt::executor(), consume(std::move(*held_), sink_of(rec_)), asio::use_future);
    held_.reset();
  }

  // Thread and consumer, after a device present at the start has come
  // through: from then on the monitor listens and the enumeration is over.
  void start_settled() {
    const auto ready = add_board("1-9", "1209", "0001", "ready");
    start_thread();
    start_consumer();
    ASSERT_EQ(rec_->wait_for(1).size(), 1u);
    ASSERT_EQ(rec_->got[0], PalEvent(Appeared{"ready", location_id(ready), 0x1209, 0x0001, 0}));
    rec_->got.clear();
  }

  // Shuts the monitor's socket (umockdev binds it as <bed>/event<fd>): the
  // thread's poll reports a hang-up and the thread ends.
  void hang_up() {
    const char* dir = std::getenv("UMOCKDEV_DIR");
    if (dir == nullptr) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("event", 0) != 0) continue;
      const int fd = std::atoi(name.c_str() + 5);
      struct stat st;
      if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::shutdown(fd, SHUT_RDWR);
    }
  }

  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  UMockdevTestbed* bed_ = nullptr;
  std::string hub_;
  std::thread loop_;
  std::optional<PalEventQueue::Receiver> held_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::future<void> consumer_;
};

TEST(UsbIds, HexIdsReadAsSysfsWritesThemAndNothingElse) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint16_t> id;
  } cases[] = {
      {"0955", 0x0955},
      {" 0955 ", 0x0955},
      {"\t0955\n", 0x0955},
      {"+0955", 0x0955},
      {"FfFf", 0xffff},
      {"00000001", 0x0001},
      {"0", 0x0000},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"0x0955", std::nullopt},
      {"-1", std::nullopt},
      {"10000", std::nullopt},
      {"09 55", std::nullopt},
      {"g1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex(c.text), c.id) << (c.text ? "\"" + *c.text + "\"" : "absent");
}

TEST(UsbIds, TheLocationIdIsFnv1a64OfThePathsBytes) {
  // The published FNV-1a 64 test vectors.
  EXPECT_EQ(location_id(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(location_id("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(location_id("foobar"), 0x85944171f73967e8ULL);
  EXPECT_NE(location_id("/sys/devices/usb1/1-1"), location_id("/sys/devices/usb1/1-2"));
}

TEST_F(UdevMonitor, PresentDevicesAreEnumeratedThroughTheFilter) {
  struct Case {
    const char* name;
    Attributes attributes;
    bool sent;
    std::optional<std::string> product;
    std::uint16_t vid, pid;
    std::uint8_t device_class;
  } cases[] = {
      {"1-01", {{"idVendor", "0955"}, {"idProduct", "7020"}, {"bDeviceClass", "00"}, {"product", "Jetson"}},
       true, "Jetson", 0x0955, 0x7020, 0x00},
      {"1-02", {{"idVendor", " 0955 "}, {"idProduct", "+7020"}, {"bDeviceClass", " ef "}}, true, {}, 0x0955, 0x7020,
       0xef},
      {"1-03", {{"idVendor", "0x0955"}, {"idProduct", ""}, {"bDeviceClass", "100"}}, true, {}, 0, 0, 0},
      {"1-04", {{"idVendor", "-1"}, {"idProduct", "10000"}}, true, {}, 0, 0, 0},
      {"1-05", {{"idVendor", "2e8a"}, {"idProduct", "0003"}, {"product", "\xff" "Board\xc3"}}, true,
       "\xEF\xBF\xBD" "Board\xEF\xBF\xBD", 0x2e8a, 0x0003, 0},
      {"1-06", {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"bDeviceClass", "09"}}, false, {}, 0, 0, 0},
      {"1-07", {{"idVendor", "05ac"}, {"idProduct", "12a8"}, {"bDeviceClass", "00"}}, false, {}, 0, 0, 0},
      {"1-08", {{"idVendor", "05AC"}, {"idProduct", "8600"}, {"bDeviceClass", "ff"}}, false, {}, 0, 0, 0},
      {"1-09", {{"idVendor", "0451"}, {"idProduct", "8142"}}, false, {}, 0, 0, 0},
      {"1-10", {{"idVendor", "05e3"}, {"idProduct", "0610"}}, false, {}, 0, 0, 0},
      {"1-11", {{"idVendor", "2109"}, {"idProduct", "2817"}}, false, {}, 0, 0, 0},
      // Enumerated last: once it is through, everything else is.
      {"1-99", {{"idVendor", "1209"}, {"idProduct", "0001"}}, true, {}, 0x1209, 0x0001, 0},
  };
  std::vector<PalEvent> expected;
  for (const auto& c : cases) {
    const auto syspath = add(c.name, hub_, c.attributes);
    if (c.sent) expected.push_back(Appeared{c.product, location_id(syspath), c.vid, c.pid, c.device_class});
  }
  // An interface of a passing device is no device of its own.
  add("1-01:1.0", hub_ + "/1-01", {{"idVendor", "1234"}, {"bInterfaceClass", "ff"}}, "usb_interface");

  start_thread();
  ASSERT_TRUE(wait_until([&] { return held_->size() >= expected.size(); })) << held_->size();
  std::vector<PalEvent> got;
  while (held_->size() > 0) got.push_back(*rt::block_on(held_->recv()));
  EXPECT_EQ(describe(got), describe(expected));
}

TEST_F(UdevMonitor, HotPlugsReachTheSinkInOrderWithThePortsLocation) {
  ASSERT_NO_FATAL_FAILURE(start_settled());
  const auto board = add_board("1-1", "0955", "7020", "Jetson");  // announced once by umockdev
  uevent(board, "add");                                            // a plug may give a second "add"
  uevent(board, "change");
  const auto iface = add("1-1:1.0", board, {{"bInterfaceClass", "ff"}}, "usb_interface");
  const auto hub = add("1-2", hub_, {{"idVendor", "1a40"}, {"idProduct", "0101"}, {"bDeviceClass", "09"}});
  uevent(iface, "remove");
  uevent(board, "remove");
  const std::vector<PalEvent> board_events = {
      Appeared{"Jetson", location_id(board), 0x0955, 0x7020, 0},
      Appeared{"Jetson", location_id(board), 0x0955, 0x7020, 0},
      Terminated{location_id(iface)},
      Terminated{location_id(board)},
  };
  // The monitor reads a device's attributes when it handles its "add", as a
  // program reading sysfs does: the board's events are handled before its
  // files go and its port is reused.
  ASSERT_EQ(describe(rec_->wait_for(board_events.size())), describe(board_events));
  umockdev_testbed_remove_device(bed_, iface.c_str());
  umockdev_testbed_remove_device(bed_, board.c_str());
  // Something else in the same port: the same location.
  const auto gadget = add("1-1", hub_, {{"idVendor", "0a5c"}, {"idProduct", "0104"}});
  uevent(hub, "remove");  // a removal is sent whatever the device

  auto expected = board_events;
  expected.push_back(Appeared{std::nullopt, location_id(board), 0x0a5c, 0x0104, 0});
  expected.push_back(Terminated{location_id(hub)});
  EXPECT_EQ(gadget, board);
  EXPECT_EQ(describe(rec_->wait_for(expected.size())), describe(expected));
}

TEST_F(UdevMonitor, ABoardPluggedBetweenListeningAndEnumerationIsSeen) {
  std::atomic<bool> started = false;
  std::string early;
  start_thread(UdevLoopHooks{.mid_start = [&] {
    early = add_board("1-1", "0955", "7020", "early");
    started = true;
  }});
  start_consumer();
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  const auto later = add_board("1-2", "2e8a", "0003", "later");

  auto is_later = [&](const PalEvent& e) {
    const auto* a = std::get_if<Appeared>(&e);
    return a != nullptr && a->location_id == location_id(later);
  };
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(rec_->mu);
    return std::any_of(rec_->got.begin(), rec_->got.end(), is_later);
  })) << describe(rec_->got);
  std::lock_guard lock(rec_->mu);
  const auto first_later = std::find_if(rec_->got.begin(), rec_->got.end(), is_later);
  const PalEvent wanted = Appeared{"early", location_id(early), 0x0955, 0x7020, 0};
  EXPECT_TRUE(std::find(rec_->got.begin(), first_later, wanted) != first_later)
      << "the early board never came through:\n" << describe(rec_->got);
}

TEST_F(UdevMonitor, AFullQueueHoldsTheThreadUntilThereIsRoom) {
  constexpr int kBoards = static_cast<int>(kQueueCapacity) + 6;
  std::vector<std::string> boards;
  std::vector<PalEvent> expected;
  for (int i = 1; i <= kBoards; ++i) {
    boards.push_back(add_board(fmt::format("1-{:03}", i), "1209", fmt::format("{:04x}", i), "b"));
    expected.push_back(Appeared{"b", location_id(boards.back()), 0x1209, static_cast<std::uint16_t>(i), 0});
  }
  // Nobody takes events yet: the enumeration fills the queue.
  start_thread();
  ASSERT_TRUE(wait_until([&] { return held_->size() == kQueueCapacity; }));
  // Removals arrive while the queue is full (few enough for umockdev's
  // sender, which gives up on a socket holding more than ten).
  for (int i = 0; i < 3; ++i) {
    uevent(boards[i], "remove");
    expected.push_back(Terminated{location_id(boards[i])});
  }
  rec_->delay = 2ms;
  start_consumer();
  EXPECT_EQ(describe(rec_->wait_for(expected.size())), describe(expected));
  EXPECT_EQ(rec_->most_active, 1) << "the sink was entered again before it returned";
}

TEST_F(UdevMonitor, AHangUpEndsTheThreadWithItsLineAndTheConsumerDrainsTheQueue) {
  std::vector<PalEvent> expected;
  for (int i = 1; i <= 3; ++i) {
    const auto path = add_board(fmt::format("1-{}", i), "1209", fmt::format("{:04x}", i), "b");
    expected.push_back(Appeared{"b", location_id(path), 0x1209, static_cast<std::uint16_t>(i), 0});
  }
  start_thread();
  ASSERT_TRUE(wait_until([&] { return held_->size() == expected.size(); }));

  testing::internal::CaptureStderr();
  hang_up();
  loop_.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("[usb-pal/linux] udev monitor fd hangup/error (revents={}); stopping hotplug\n",
                        POLLIN | POLLHUP));

  start_consumer();
  EXPECT_EQ(describe(rec_->wait_for(expected.size())), describe(expected));
  EXPECT_EQ(consumer_.wait_for(kPatience), std::future_status::ready) << "the consumer outlived the closed queue";
}

TEST_F(UdevMonitor, SpawnRunsTheNamedThreadAndFeedsTheSink) {
  const auto board = add_board("1-1", "0955", "7020", "Jetson");
  spawn(sink_of(rec_));
  EXPECT_EQ(describe(rec_->wait_for(1)), describe(std::vector<PalEvent>{Appeared{"Jetson", location_id(board), 0x0955, 0x7020, 0}}));

  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == kThreadName;
  }
  EXPECT_TRUE(named) << "no thread named " << kThreadName;
}

// The helper of the end-to-end tests, started bare as they start it, with
// this program under it as the client (--print-usb-events).
class PlugHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / "config").string())
        .set("XDG_DATA_HOME", (home_ / "data").string())
        .set("XDG_STATE_HOME", (home_ / "state").string())
        .set("XDG_CACHE_HOME", (home_ / "cache").string());
    child_.emplace(rt::Child::spawn({.program = UMOCKDEV_PLUG,
                                     .args = {"--", fs::read_symlink("/proc/self/exe").string(), "--print-usb-events"},
                                     .env_remove = {"LD_PRELOAD", "UMOCKDEV_DIR"},
                                     .in = rt::Stdio::Pipe}));
    in_ = child_->take_stdin();
    out_.emplace(child_->take_stdout());
    err_.emplace(child_->take_stderr());
  }

  void TearDown() override {
    if (child_ && !child_->try_wait()) {
      child_->signal_group(SIGKILL);
      child_->wait_blocking();
    }
  }

  // Sends one command and returns the helper's answer.
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return next_line(*out_);
  }

  // The next line the client printed (the helper passes its output on to
  // standard error).
  std::string next_event() {
    for (;;) {
      auto line = next_line(*err_);
      if (line.rfind("appeared ", 0) == 0 || line.rfind("terminated ", 0) == 0 || line.empty()) return line;
    }
  }

  static std::string next_line(rt::LineReader& reader) {
    auto line = rt::block_on(rt::with_timeout(kPatience, reader.next_line()));
    return line && *line ? **line : std::string();
  }

  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  std::optional<rt::Child> child_;
  rt::UniqueFd in_;
  std::optional<rt::LineReader> out_, err_;
};

TEST_F(PlugHelper, AProgramUnderTheHelperSeesItsDevicesComeAndGo) {
  const auto added = ask("add 1-4 0955 7020 00 Jetson Orin Nano");
  const std::string syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4";
  const auto loc = fmt::format("{:#x}", location_id(syspath));
  ASSERT_EQ(added, fmt::format("ok {} {}", syspath, loc));
  EXPECT_EQ(next_event(), fmt::format("appeared {} 0955:7020 Jetson Orin Nano", loc));

  ASSERT_EQ(ask("add-interface 1-4"), "ok " + syspath + "/1-4:1.0");
  EXPECT_EQ(ask("unplug 1-4"), "ok " + loc);
  EXPECT_EQ(next_event(), fmt::format("terminated {:#x}", location_id(syspath + "/1-4:1.0")));
  EXPECT_EQ(next_event(), "terminated " + loc);

  struct Case {
    const char* command;
    const char* answer;
  } refusals[] = {
      {"frobnicate 1-4", "error unknown command: frobnicate"},
      {"unplug 1-4", "error no device named 1-4"},
      {"add 1-5 0955", "error usage: add <name> <vid> <pid> [class] [product...]"},
      {"add nohub/1-6 0955 7020", "error no device named nohub"},
  };
  for (const auto& c : refusals) EXPECT_EQ(ask(c.command), c.answer) << c.command;

  // A hub, a board behind it, a second "add" for the board.
  const auto hub = ask("add-hub 1-5");
  ASSERT_EQ(hub.rfind("ok " + syspath.substr(0, syspath.size() - 3) + "1-5 ", 0), 0u) << hub;
  const auto behind = ask("add 1-5/1-5.1 2e8a 0003");
  const auto behind_loc = fmt::format("{:#x}", location_id(syspath.substr(0, syspath.size() - 3) + "1-5/1-5.1"));
  ASSERT_EQ(behind.substr(behind.rfind(' ') + 1), behind_loc) << behind;
  EXPECT_EQ(ask("plug 1-5.1"), "ok");
  EXPECT_EQ(next_event(), fmt::format("appeared {} 2e8a:0003", behind_loc));
  EXPECT_EQ(next_event(), fmt::format("appeared {} 2e8a:0003", behind_loc));

  EXPECT_EQ(ask("quit"), "ok");
  auto status = child_->wait_blocking();
  EXPECT_TRUE(status.success()) << status.code_or_minus_one() << " signal " << status.signal;
}

// The client: prints what the monitor's sink is given until killed.
rt::Task<void> print_event(std::string line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  co_return;
}

int print_usb_events() {
  spawn(UsbEventSink{
      .appeared =
          [](std::optional<std::string> product, std::uint64_t loc, std::uint16_t vid, std::uint16_t pid) {
            auto line = fmt::format("appeared {:#x} {:04x}:{:04x}", loc, vid, pid);
            if (product) line += " " + *product;
            return print_event(std::move(line));
          },
      .terminated = [](std::uint64_t loc) { return print_event(fmt::format("terminated {:#x}", loc)); }});
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--print-usb-events") return print_usb_events();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
