/*
 * Checks how monitors are shared by device path: opening a path again adds a holder, and the last
 * release closes the monitor. Registry calls are asynchronous and go through `finish`, which
 * yields their result, so a test reads as a plain sequence. A monitor changes state on its own in
 * the meantime, which is why those checks poll with `eventually`. Nearly all tests use paths with
 * no device behind them; the last one joins real pseudo-terminals through socat and follows bytes
 * to the far end.
 */
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/devices/serial_monitor/test_support/print_state.hpp"
#include "core/devices/serial_monitor/test_support/socat_pair.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"

namespace core::serial_monitor_registry {
namespace {

using namespace std::chrono_literals;
using serial_monitor::SerialMonitor;
using serial_monitor::SerialState;
using test_support::finish;
using Monitor = SerialMonitorRegistry::Monitor;

// The condition is tested before the clock, so one that already holds returns without sleeping,
// and the limit only matters after a failed try. With the default, a condition that stays false is
// retried about every 5 ms for 10 s.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Devices that are never there: their monitors poll, which is all these
// tests need to tell an open monitor (it leaves disconnected at once) from
// a closed one (disconnected for good).
class RegistryTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (dir / name).string(); }
  // Every monitor handed out is remembered for TearDown. Opening one path three times puts the
  // same monitor in `seen` three times.
  Monitor open(const std::string& p, std::optional<std::uint32_t> baud = std::nullopt) {
    auto m = finish(registry.open(p, baud));
    seen.push_back(m);
    return m;
  }
  // A test that later expects disconnected waits here first; otherwise the check could pass
  // because the monitor had not started yet, not because it was closed.
  static bool running(const Monitor& m) {
    return eventually([&] { return m->state() != SerialState::disconnected(); });
  }
  // Empty means that no monitor is registered under the path, which is different from a count.
  std::optional<std::size_t> refs(const std::string& p) { return finish(registry.refs(p)); }
  // Closes the monitors directly instead of through the registry, because some have been dropped
  // from it by then and one was started outside it.
  void TearDown() override {
    for (auto& m : seen) m->close();
  }

  // Declared first and so destroyed last, after the registry and the remembered monitors whose
  // paths lie inside it.
  test_support::TempDir dir;
  SerialMonitorRegistry registry;
  std::vector<Monitor> seen;
};

// A monitor that stopped looking for want of readers gives its place to a
// new path, and opening its path makes it look again.
TEST(UnattendedMonitors, AStoppedMonitorGivesWayAndLooksAgainWhenOpened) {
  test_support::TempDir dir;
  // The short limit lets an unread monitor stop well inside the ten seconds that `eventually`
  // allows.
  SerialMonitorRegistry registry(300ms);
  const auto first = (dir / "ttyUSB0").string();
  const auto second = (dir / "ttyUSB1").string();
  // The last argument caps the number of monitors. With a cap of 1 the second path is refused
  // until the first monitor has stopped.
  auto m = finish(registry.open_within(first, std::nullopt, 1));
  ASSERT_TRUE(m);
  EXPECT_EQ(finish(registry.open_within(second, std::nullopt, 1)), nullptr) << "full while the first still looks";
  ASSERT_TRUE(eventually([&] { return m->stopped(); }));

  auto n = finish(registry.open_within(second, std::nullopt, 1));
  ASSERT_TRUE(n);
  // The first path lost its entry although its holder never released it.
  EXPECT_EQ(finish(registry.refs(first)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return n->stopped(); }));
  // The path is still registered, so this is a second holder of the same monitor: the count goes
  // from 1 to 2 and the search resumes.
  EXPECT_EQ(finish(registry.open(second, std::nullopt)), n);
  EXPECT_FALSE(n->stopped());
  EXPECT_EQ(finish(registry.refs(second)), 2u);
  finish(registry.close(second));
  // The registry no longer knows this monitor, so closing it is left to the test.
  m->close();
}

TEST_F(RegistryTest, OpenSharesOneMonitorAndTheLastReleaseClosesIt) {
  const auto p = path("ttyUSB0");
  auto first = open(p);
  auto second = open(p);
  EXPECT_EQ(first, second);
  EXPECT_EQ(refs(p), 2u);
  ASSERT_TRUE(running(first));

  finish(registry.release(p));
  EXPECT_EQ(refs(p), 1u);
  EXPECT_EQ(finish(registry.get(p)), first);
  EXPECT_NE(first->state(), SerialState::disconnected());

  finish(registry.release(p));
  EXPECT_EQ(refs(p), std::nullopt);
  EXPECT_EQ(finish(registry.get(p)), nullptr);
  // No polling here: the monitor must already be disconnected when the last release returns.
  EXPECT_EQ(first->state(), SerialState::disconnected());
  EXPECT_FALSE(finish(first->write("x")));

  // The path opens afresh afterwards.
  auto third = open(p);
  EXPECT_NE(third, first);
  EXPECT_EQ(refs(p), 1u);
}

TEST_F(RegistryTest, OpenWithARateChangesItForEveryHolder) {
  const auto p = path("ttyUSB0");
  auto m = open(p);
  EXPECT_EQ(finish(m->baud()), 115200u);
  // The rate goes from 115200, used when none is given, to 9600. An open without a rate then
  // leaves it at 9600. Every open counts as a holder, even the one with the refused rate, hence
  // four at the end.
  open(p, 9600);
  EXPECT_EQ(finish(m->baud()), 9600u);
  open(p);
  EXPECT_EQ(finish(m->baud()), 9600u);
  // A refused rate is not an open failure: the holder gets the monitor at
  // the rate it has.
  EXPECT_EQ(open(p, 0), m);
  EXPECT_EQ(finish(m->baud()), 9600u);
  EXPECT_EQ(refs(p), 4u);

  auto other = open(path("ttyACM0"), 57600);
  EXPECT_EQ(finish(other->baud()), 57600u);
  auto list = finish(registry.list());
  // Sorted so that the checks do not depend on the order of the list: ttyACM0 comes before
  // ttyUSB0.
  std::sort(list.begin(), list.end());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], std::pair(path("ttyACM0"), other));
  EXPECT_EQ(list[1], std::pair(p, m));
}

TEST_F(RegistryTest, UnknownPathsChangeNothing) {
  const auto p = path("ttyUSB0");
  auto m = open(p);
  const auto unknown = path("ttyUSB1");
  finish(registry.release(unknown));
  // The monitor is real but registered under another path, so its own count must stay at 1.
  finish(registry.release_if(unknown, m));
  finish(registry.close(unknown));
  EXPECT_EQ(finish(registry.get(unknown)), nullptr);
  EXPECT_EQ(finish(registry.switch_device(unknown, path("ttyUSB2"))), nullptr);
  EXPECT_EQ(refs(p), 1u);
  EXPECT_EQ(finish(registry.list()).size(), 1u);
  EXPECT_EQ(finish(m->path()), p);
  ASSERT_TRUE(running(m));
}

TEST_F(RegistryTest, CloseDropsTheMonitorForEveryHolder) {
  const auto p = path("ttyUSB0");
  auto m = open(p);
  open(p);
  open(p);
  auto other = open(path("ttyUSB1"));
  ASSERT_TRUE(running(m));
  // Closing ignores the count: three holders go to no entry in one call.
  finish(registry.close(p));
  EXPECT_EQ(m->state(), SerialState::disconnected());
  EXPECT_EQ(refs(p), std::nullopt);
  // A remaining holder's release finds nothing to release.
  finish(registry.release(p));
  EXPECT_EQ(refs(path("ttyUSB1")), 1u);
  EXPECT_EQ(finish(registry.list()).size(), 1u);
  EXPECT_NE(other->state(), SerialState::disconnected());
}

// A holder whose monitor was closed under it must not release the monitor
// opened under the same path since.
TEST_F(RegistryTest, ReleaseIfReleasesOnlyThatMonitor) {
  const auto p = path("ttyUSB0");
  auto old = open(p);
  finish(registry.close(p));
  auto fresh = open(p);
  ASSERT_TRUE(running(fresh));

  finish(registry.release_if(p, old));
  EXPECT_EQ(refs(p), 1u);
  EXPECT_NE(fresh->state(), SerialState::disconnected());

  // Two holders now, so the first matching release leaves one and the second closes the monitor.
  open(p);
  finish(registry.release_if(p, fresh));
  EXPECT_EQ(refs(p), 1u);
  finish(registry.release_if(p, fresh));
  EXPECT_EQ(refs(p), std::nullopt);
  EXPECT_EQ(fresh->state(), SerialState::disconnected());
}

TEST_F(RegistryTest, ReadoptTakesAMonitorBackOnlyWhereNoOtherHoldsThePath) {
  const auto p = path("ttyUSB0");
  auto m = open(p);
  open(p);
  EXPECT_TRUE(finish(registry.readopt(p, m)));
  EXPECT_EQ(refs(p), 2u);  // the same monitor: no holder added

  // Started outside the registry, so it has no entry and no holders yet.
  auto stranger = SerialMonitor::start(path("elsewhere"), 115200);
  seen.push_back(stranger);
  EXPECT_FALSE(finish(registry.readopt(p, stranger)));
  EXPECT_EQ(finish(registry.get(p)), m);
  EXPECT_EQ(refs(p), 2u);

  const auto free_path = path("ttyUSB1");
  // On a free path the monitor is registered with one holder, under the path given here and not
  // the one it was started with.
  EXPECT_TRUE(finish(registry.readopt(free_path, stranger)));
  EXPECT_EQ(finish(registry.get(free_path)), stranger);
  EXPECT_EQ(refs(free_path), 1u);
}

TEST_F(RegistryTest, SwitchMovesTheMonitorWithItsHolders) {
  const auto from = path("ttyUSB0");
  const auto to = path("ttyUSB1");
  auto m = open(from);
  open(from);
  EXPECT_EQ(finish(registry.switch_device(from, to)), m);
  EXPECT_EQ(refs(from), std::nullopt);
  EXPECT_EQ(refs(to), 2u);
  EXPECT_EQ(finish(registry.get(to)), m);
  EXPECT_EQ(finish(m->path()), to);
  const std::string absent = to + " not present";
  // Finding the new path in the monitor's own text shows that it looks for the new device, and
  // that more than the registry's key has changed.
  ASSERT_TRUE(eventually([&] { return finish(m->capture_snapshot(std::nullopt)).find(absent) != std::string::npos; }));
}

// The monitor that held the target path is closed, not left running where
// nobody can reach it.
TEST_F(RegistryTest, SwitchOntoAHeldPathClosesTheMonitorThatWasThere) {
  const auto from = path("ttyUSB0");
  const auto to = path("ttyUSB1");
  auto moved = open(from);
  open(from);
  auto displaced = open(to);
  ASSERT_TRUE(running(displaced));
  EXPECT_EQ(finish(registry.switch_device(from, to)), moved);
  EXPECT_EQ(displaced->state(), SerialState::disconnected());
  auto list = finish(registry.list());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], std::pair(to, moved));
  // The count travels with the moved monitor: its two holders remain, and the displaced monitor's
  // single holder is not added to them.
  EXPECT_EQ(refs(to), 2u);
  EXPECT_NE(moved->state(), SerialState::disconnected());
}

// The moved monitor keeps working on the new device.
TEST_F(RegistryTest, SwitchReachesTheNewDevice) {
  serial_monitor::test_devices::SocatPair one(dir / "ttyA", dir / "ttyB");
  serial_monitor::test_devices::SocatPair two(dir / "ttyC", dir / "ttyD");
  serial_monitor::test_devices::Peer peer(two.b());
  auto m = open(one.a().string());
  ASSERT_TRUE(eventually([&] { return m->state() == SerialState::connected(); }));
  ASSERT_EQ(finish(registry.switch_device(one.a().string(), two.a().string())), m);
  // Waits for text naming the second device, because the connected state alone could still be left
  // over from the first.
  ASSERT_TRUE(eventually([&] {
    return finish(m->capture_snapshot(std::nullopt)).find("connected to " + two.a().string()) != std::string::npos;
  }));
  EXPECT_TRUE(finish(m->write("moved")));
  EXPECT_EQ(peer.read(5), "moved");
}

}  // namespace
}  // namespace core::serial_monitor_registry
