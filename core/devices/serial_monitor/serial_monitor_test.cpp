#include "core/devices/serial_monitor/serial_monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/devices/serial_monitor/serial_port.hpp"
#include "core/devices/serial_monitor/test_support/print_state.hpp"
#include "core/devices/serial_monitor/test_support/socat_pair.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::serial_monitor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_devices::Peer;
using test_devices::SocatPair;
namespace asio = boost::asio;
using test_support::finish;

std::string banner(std::string_view text) { return "\u2500\u2500 " + std::string(text) + " \u2500\u2500\r\n"; }

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Polls `done` every 5 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The states a monitor publishes, as its kinds, as a reader of its latest
// state sees them: a state that lasts only a moment can be missed.
struct StateLog {
  std::mutex mu;
  std::vector<std::string> kinds;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return kinds;
  }
  std::size_t count_of(std::string_view kind) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }
};

rt::Task<void> record_states(rt::Watch<SerialState>::Receiver rx, std::shared_ptr<StateLog> log) {
  while (auto s = co_await rx.changed()) {
    std::lock_guard lock(log->mu);
    log->kinds.emplace_back(s->kind());
  }
}

std::shared_ptr<StateLog> watch_states(SerialMonitor& m) {
  auto log = std::make_shared<StateLog>();
  // The state now, not when the recording task first runs.
  auto rx = m.subscribe_state();
  log->kinds.emplace_back(rx.borrow_and_update().kind());
  rt::spawn(record_states(std::move(rx), log));
  return log;
}

// Whether `seq` holds `wanted` in order, other entries between them allowed.
bool in_order(const std::vector<std::string>& seq, const std::vector<std::string>& wanted) {
  auto at = seq.begin();
  for (const auto& w : wanted) {
    at = std::find(at, seq.end(), w);
    if (at == seq.end()) return false;
    ++at;
  }
  return true;
}

rt::Task<void> receive_until(rt::Broadcast<SerialBytes>::Receiver* rx, std::string* got, std::string want) {
  while (got->find(want) == std::string::npos) {
    auto r = co_await rx->recv();
    if (auto* chunk = std::get_if<SerialBytes>(&r)) {
      got->append(chunk_bytes(*chunk));
    } else if (std::holds_alternative<rt::Closed>(r)) {
      co_return;
    }
  }
}

// The output from `rx` until it holds `want` (at most 10 s).
std::string output_until(rt::Broadcast<SerialBytes>::Receiver& rx, std::string want) {
  std::string got;
  finish(rt::with_timeout(10s, receive_until(&rx, &got, std::move(want))));
  return got;
}

std::string capture(SerialMonitor& m) { return finish(m.capture_snapshot(std::nullopt)); }

class SerialMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<SerialMonitor> start(const fs::path& path, std::uint32_t baud = 115200) {
    auto m = SerialMonitor::start(path.string(), baud);
    started_.push_back(m);
    return m;
  }
  static bool connected(SerialMonitor& m) {
    return eventually([&] { return m.state() == SerialState::connected(); });
  }
  void TearDown() override {
    for (auto& m : started_) m->close();
  }

  test_support::TempDir dir;
  fs::path a = dir / "ttyA";
  fs::path b = dir / "ttyB";

 private:
  std::vector<std::shared_ptr<SerialMonitor>> started_;
};

TEST(SerialStateJson, WritesTheKindAndAMessageOnlyForErrors) {
  struct Case {
    SerialState state;
    const char* json;
  } cases[] = {
      {SerialState::disconnected(), R"({"kind":"disconnected"})"},
      {SerialState::connecting(), R"({"kind":"connecting"})"},
      {SerialState::connected(), R"({"kind":"connected"})"},
      {SerialState::waiting_for_replug(), R"({"kind":"waiting_for_replug"})"},
      {SerialState::error("Permission denied (os error 13)"),
       R"j({"kind":"error","message":"Permission denied (os error 13)"})j"},
      {SerialState::error(""), R"({"kind":"error","message":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::ordered_json(c.state).dump(), c.json) << c.json;
    EXPECT_EQ(nlohmann::json(c.state), nlohmann::json::parse(c.json)) << c.json;
  }
}

TEST(AlignedTail, StartsTheTailAtALine) {
  struct Case {
    std::string capture;
    std::size_t n;
    std::string tail;
  } cases[] = {
      {"ab\ncd\nef", 4, "ef"},          // d LF e f: the partial line goes with its line feed
      {"ab\ncd\nef", 3, "ef"},          // LF e f
      {"ab\ncd\n", 3, "cd\n"},          // preceded by a line feed: unchanged
      {"ab\ncd\nef", 2, "ef"},          // no line feed among them
      {"abcdef\n", 3, "ef\n"},          // the only line feed is the last byte
      {"ab\ncd\nef", 0, ""},
      {"ab\ncd\nef", 7, "cd\nef"},
      {"ab\ncd\nef", 8, "ab\ncd\nef"},  // all of it
      {"ab\ncd\nef", 100, "ab\ncd\nef"},
      {"", 0, ""},
      {"\n\n\n", 2, "\n\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SerialMonitor::aligned_tail(c.capture, c.n), c.tail) << ::testing::PrintToString(c.capture) << " n=" << c.n;
}

TEST(Capture, KeepsExactlyTheLastBytes) {
  std::string fed;
  for (int i = 0; fed.size() < 200000; ++i) fed += std::to_string(i) + ",";
  fed.resize(200000);
  struct Case {
    const char* name;
    std::size_t piece;
  } cases[] = {{"4096-byte reads", 4096}, {"odd pieces", 777}, {"one append", 200000}};
  for (const auto& c : cases) {
    Capture cap;
    for (std::size_t at = 0; at < fed.size(); at += c.piece) cap.append(std::string_view(fed).substr(at, c.piece));
    EXPECT_EQ(cap.view(), std::string_view(fed).substr(fed.size() - kCaptureLimit)) << c.name;
    EXPECT_EQ(cap.view().size(), 131072u) << c.name;
  }
  Capture cap(10);
  cap.append("12345");
  EXPECT_EQ(cap.view(), "12345");
  cap.clear();
  cap.append("x");
  EXPECT_EQ(cap.view(), "x");
}

TEST_F(SerialMonitorTest, RelaysBytesBothWaysAndTellsTheConnection) {
  SocatPair pair(a, b);
  Peer peer(b);
  auto m = start(a);
  ASSERT_TRUE(connected(*m));
  EXPECT_EQ(capture(*m), banner("connected to " + a.string() + " @ 115200 baud"));
  auto out = m->subscribe_output();

  ASSERT_TRUE(peer.write("hello\r\nworld\n"));
  EXPECT_EQ(output_until(out, "world\n"), "hello\r\nworld\n");
  const std::string received = banner("connected to " + a.string() + " @ 115200 baud") + "hello\r\nworld\n";
  EXPECT_EQ(capture(*m), received);

  EXPECT_TRUE(finish(m->write("AT\r")));
  EXPECT_EQ(peer.read(3), "AT\r");
  EXPECT_TRUE(finish(m->write("")));
  // What is written is not echoed into the output. (The banner names the
  // device's path, a random name that may hold "AT" itself: the whole
  // capture is compared.)
  EXPECT_EQ(capture(*m), received);

  // The capture read that clears, with no byte lost between reading and
  // clearing.
  EXPECT_EQ(finish(m->capture_tail(6, true)), "world\n");
  EXPECT_EQ(capture(*m), "");
  ASSERT_TRUE(peer.write("next\n"));
  EXPECT_EQ(output_until(out, "next\n"), "next\n");
  EXPECT_EQ(capture(*m), "next\n");
}

TEST_F(SerialMonitorTest, RidesOutUnplugAndReplug) {
  SocatPair pair(a, b);
  auto m = start(a);
  auto log = watch_states(*m);
  ASSERT_TRUE(connected(*m));
  // The state is a latest value: a recorder that has not yet looked can miss
  // a state that lasted a moment. Each unplug waits until it has seen the
  // connection.
  ASSERT_TRUE(eventually([&] { return log->count_of("connected") == 1; }));

  pair.unplug();
  const std::string absent =
      banner(a.string() + " not present (No such file or directory (os error 2)) \u2014 waiting for replug");
  ASSERT_TRUE(eventually([&] { return count(capture(*m), absent) == 1; }));
  // Polling goes on twice a second; the absence is told once.
  ASSERT_TRUE(eventually([&] { return log->count_of("connecting") >= 4; }));
  EXPECT_EQ(count(capture(*m), absent), 1u);
  EXPECT_FALSE(finish(m->write("lost")));

  pair.plug();
  ASSERT_TRUE(connected(*m));
  Peer peer(b);
  ASSERT_TRUE(peer.write("back\n"));
  ASSERT_TRUE(eventually([&] { return capture(*m).ends_with("back\n"); }));
  ASSERT_TRUE(eventually([&] { return log->count_of("connected") == 2; }));

  // A second unplug is told again.
  pair.unplug();
  ASSERT_TRUE(eventually([&] { return count(capture(*m), absent) == 2; }));

  const std::string connected_banner = banner("connected to " + a.string() + " @ 115200 baud");
  const std::string gone = banner("device disappeared \u2014 waiting for replug");
  EXPECT_EQ(capture(*m), connected_banner + gone + absent + connected_banner + "back\n" + gone + absent);
  EXPECT_TRUE(in_order(log->snapshot(), {"connected", "waiting_for_replug", "connected", "waiting_for_replug"}))
      << ::testing::PrintToString(log->snapshot());
}

TEST_F(SerialMonitorTest, AMissingDeviceIsWaitedForAndOpenedWhenItAppears) {
  auto m = start(a);
  auto log = watch_states(*m);
  const std::string absent =
      banner(a.string() + " not present (No such file or directory (os error 2)) \u2014 waiting for replug");
  // Twice a second: connecting, then waiting for replug again.
  ASSERT_TRUE(eventually([&] { return log->count_of("waiting_for_replug") >= 3 && log->count_of("connecting") >= 3; }));
  EXPECT_EQ(capture(*m), absent);

  SocatPair pair(a, b);
  ASSERT_TRUE(connected(*m));
  EXPECT_EQ(capture(*m), absent + banner("connected to " + a.string() + " @ 115200 baud"));
}

// A path that is not a terminal is never configured, read or written.
TEST_F(SerialMonitorTest, RefusesFilesThatAreNotTerminals) {
  const fs::path file = dir.write("plain", "file content\n");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Something waits in the FIFO, as a device's bytes would.
  rt::UniqueFd fifo_end(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
  ASSERT_TRUE(fifo_end);
  ASSERT_EQ(::write(fifo_end.get(), "fifo data", 9), 9);

  for (const fs::path& path : {file, fifo, fs::path("/dev/null")}) {
    auto m = start(path);
    const std::string why = "not a serial device: " + path.string();
    ASSERT_TRUE(eventually([&] { return m->state() == SerialState::error(why); })) << path;
    ASSERT_TRUE(eventually([&] { return count(capture(*m), banner("open(" + path.string() + ") failed: " + why)) >= 2; }))
        << path;
    EXPECT_FALSE(finish(m->write("overwritten?"))) << path;
    m->close();
  }
  EXPECT_EQ(test_support::TempDir::read(file), "file content\n");
  char buf[16] = {};
  EXPECT_EQ(::read(fifo_end.get(), buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), "fifo data");
}

TEST_F(SerialMonitorTest, SetsEveryRateOnTheOpenDevice) {
  SocatPair pair(a, b);
  auto m = start(a, 250000);
  ASSERT_TRUE(connected(*m));
  // A second handle of the same terminal, to read its speed.
  rt::UniqueFd probe(::open(a.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(probe);
  EXPECT_EQ(terminal_speed(probe.get()), 250000u);

  for (std::uint32_t rate : {460800u, 921600u, 250000u, 31250u, 9600u, 4000000u, 115200u}) {
    finish(m->set_baud(rate));
    EXPECT_EQ(finish(m->baud()), rate);
    EXPECT_EQ(terminal_speed(probe.get()), rate) << rate;
  }
  // A rate change is not a reconnection: the device stays open and passes
  // bytes.
  EXPECT_EQ(m->state(), SerialState::connected());
  Peer peer(b);
  ASSERT_TRUE(peer.write("still here\n"));
  ASSERT_TRUE(eventually([&] { return capture(*m).ends_with("still here\n"); }));
  EXPECT_EQ(count(capture(*m), "connected to"), 1u);
}

TEST_F(SerialMonitorTest, ARefusedRateIsReportedAndChangesNothing) {
  SocatPair pair(a, b);
  auto m = start(a, 460800);
  auto out = m->subscribe_output();
  ASSERT_TRUE(connected(*m));
  rt::UniqueFd probe(::open(a.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(probe);
  try {
    finish(m->set_baud(0));
    ADD_FAILURE() << "set_baud(0) returned";
  } catch (const SerialError& e) {
    EXPECT_STREQ(e.what(), "set baud 0: invalid baud rate: 0");
  }
  EXPECT_EQ(finish(m->baud()), 460800u);
  EXPECT_EQ(terminal_speed(probe.get()), 460800u);
  EXPECT_THAT(output_until(out, "failed"), ::testing::EndsWith(banner("set baud 0 failed: invalid baud rate: 0")));
  EXPECT_EQ(m->state(), SerialState::connected());

  // Opening at a refused rate shows as an error.
  auto refused = start(a, 0);
  EXPECT_TRUE(eventually([&] { return refused->state() == SerialState::error("invalid baud rate: 0"); }));
  EXPECT_TRUE(eventually(
      [&] { return count(capture(*refused), banner("open(" + a.string() + ") failed: invalid baud rate: 0")) >= 1; }));
}

TEST_F(SerialMonitorTest, WritesDoNotInterleave) {
  SocatPair pair(a, b);
  auto m = start(a);
  ASSERT_TRUE(connected(*m));
  Peer peer(b);  // not read until both writes are under way: the device fills up
  const std::size_t size = 256 * 1024;
  auto first = asio::co_spawn(rt::executor(), m->write(std::string(size, 'a')), asio::use_future);
  auto second = asio::co_spawn(rt::executor(), m->write(std::string(size, 'b')), asio::use_future);
  std::this_thread::sleep_for(50ms);
  std::string got = peer.read(2 * size, 30s);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  ASSERT_EQ(got.size(), 2 * size);
  std::size_t runs = 1;
  for (std::size_t i = 1; i < got.size(); ++i) runs += got[i] != got[i - 1];
  EXPECT_EQ(runs, 2u);
}

TEST_F(SerialMonitorTest, SwitchesToAnotherDevice) {
  SocatPair one(a, b);
  SocatPair two(dir / "ttyC", dir / "ttyD");
  Peer first(b), second(two.b());
  auto m = start(a);
  ASSERT_TRUE(connected(*m));

  finish(m->switch_device(two.a().string()));
  EXPECT_FALSE(finish(m->write("too early")));  // the old device is gone at once
  EXPECT_EQ(finish(m->path()), two.a().string());
  ASSERT_TRUE(eventually([&] { return count(capture(*m), "connected to " + two.a().string()) == 1; }));
  ASSERT_TRUE(connected(*m));
  EXPECT_EQ(capture(*m), banner("connected to " + a.string() + " @ 115200 baud") +
                             banner("device disappeared \u2014 waiting for replug") +
                             banner("connected to " + two.a().string() + " @ 115200 baud"));

  EXPECT_TRUE(finish(m->write("to two")));
  EXPECT_EQ(second.read(6), "to two");
  EXPECT_EQ(first.read(1, 100ms), "");
}

TEST_F(SerialMonitorTest, CloseStopsTheMonitorAndSwitchDeviceRevivesIt) {
  SocatPair pair(a, b);
  Peer peer(b);
  auto m = start(a);
  ASSERT_TRUE(connected(*m));
  m->close();
  EXPECT_EQ(m->state(), SerialState::disconnected());
  EXPECT_FALSE(finish(m->write("x")));
  const std::string before = capture(*m);
  // Longer than a retry: no attempt follows a close.
  std::this_thread::sleep_for(kRetryInterval + 200ms);
  EXPECT_EQ(m->state(), SerialState::disconnected());
  EXPECT_EQ(capture(*m), before);

  finish(m->switch_device(a.string()));
  ASSERT_TRUE(connected(*m));
  EXPECT_EQ(count(capture(*m), "connected to"), 2u);
  EXPECT_TRUE(finish(m->write("again")));
  EXPECT_EQ(peer.read(5), "again");
}

// A monitor looks for a missing device for as long as somebody follows its
// output or reads its capture; left alone past the limit it stops looking.
TEST_F(SerialMonitorTest, AMissingDeviceNobodyReadsIsGivenUpAfterTheLimit) {
  constexpr auto kLimit = 600ms;
  const std::string given_up = banner("no device and nobody reading for 0 s \u2014 stopped looking");

  // Nobody: stopped within the limit and two retries, and then nothing more.
  auto alone = SerialMonitor::start(a.string(), 115200, kLimit);
  ASSERT_TRUE(eventually([&] { return alone->stopped(); }, kLimit + 3 * kRetryInterval + 2s));
  EXPECT_EQ(alone->state(), SerialState::disconnected());
  std::this_thread::sleep_for(kRetryInterval + 200ms);
  EXPECT_EQ(alone->state(), SerialState::disconnected());
  const std::string told = capture(*alone);
  EXPECT_TRUE(told.ends_with(given_up)) << told;
  // Opened again, it looks again.
  finish(alone->switch_device(a.string()));
  EXPECT_FALSE(alone->stopped());
  ASSERT_TRUE(eventually([&] { return alone->state() == SerialState::waiting_for_replug(); }));

  // A subscriber to the output, or a reader of the capture, keeps it looking
  // well past the limit.
  auto followed = SerialMonitor::start(b.string(), 115200, kLimit);
  auto rx = followed->subscribe_output();
  auto read = SerialMonitor::start((dir / "ttyC").string(), 115200, kLimit);
  const auto until = std::chrono::steady_clock::now() + 3 * kLimit + kRetryInterval;
  while (std::chrono::steady_clock::now() < until) {
    capture(*read);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(followed->stopped());
  EXPECT_EQ(followed->state(), SerialState::waiting_for_replug());
  EXPECT_FALSE(read->stopped());
  EXPECT_EQ(read->state(), SerialState::waiting_for_replug());
  for (auto& m : {alone, followed, read}) m->close();
}

// No descriptor of the device reaches a child program.
TEST_F(SerialMonitorTest, DescriptorsOfTheDeviceAreCloseOnExec) {
  SocatPair pair(a, b);
  auto m = start(a);
  ASSERT_TRUE(connected(*m));
  const fs::path terminal = fs::canonical(a);
  // The device and the reader's copy of it.
  std::size_t found = 0;
  ASSERT_TRUE(eventually([&] {
    found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      if (fs::read_symlink(entry.path(), ec) != terminal) continue;
      ++found;
      int fd = std::stoi(entry.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    return found >= 2;
  }));
}

}  // namespace
}  // namespace core::serial_monitor
