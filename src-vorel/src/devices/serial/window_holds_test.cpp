/*
 * Checks the hold counts through a window's life: taking and giving back, destruction, a ticket
 * overtaken by destruction, and a monitor that dies while still counted. The fixture starts real
 * monitors under a temporary directory and keeps a reference to each, so that `TearDown` can close
 * them. The tests drive one `WindowHolds` from a single thread and produce the races by the order
 * of their calls.
 */
#include "devices/serial/window_holds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "support/temp_dir.hpp"

namespace app::serial {
namespace {

using core::serial_monitor::SerialMonitor;

// Monitors on paths that are never there; only their identity matters here.
class WindowHoldsTest : public ::testing::Test {
 protected:
  std::shared_ptr<SerialMonitor> monitor(const char* name) {
    auto m = SerialMonitor::start((dir_ / name).string(), 115200);
    started_.push_back(m);
    return m;
  }
  void TearDown() override {
    for (auto& m : started_) m->close();
  }
  // Takes the ticket and uses it at once, so no drop can fall between the two.
  bool add(const std::string& label, const WindowHolds::Monitor& m) { return holds_.add(holds_.begin(label), m); }

  test_support::TempDir dir_;
  std::vector<std::shared_ptr<SerialMonitor>> started_;
  WindowHolds holds_;
};

TEST_F(WindowHoldsTest, HoldsAreCountedPerWindowAndMonitorAndGivenBackOnce) {
  auto a = monitor("ttyUSB0");
  auto b = monitor("ttyUSB1");
  const std::string pop = "serial-monitor::_dev_ttyUSB0", main = "main";
  ASSERT_TRUE(add(pop, a));
  ASSERT_TRUE(add(pop, a));
  ASSERT_TRUE(add(pop, b));
  ASSERT_TRUE(add(main, a));

  EXPECT_TRUE(holds_.take_back(pop, a));
  EXPECT_EQ(holds_.count(pop, a), 1u);
  EXPECT_FALSE(holds_.take_back(main, b)) << "main holds no b";
  EXPECT_FALSE(holds_.take_back("chat", a)) << "a window that took nothing gives nothing back";

  auto dropped = holds_.drop_window(pop);
  // Copied into a map because the drop returns monitors in ownership order, not in the order they
  // were added.
  std::map<std::shared_ptr<SerialMonitor>, std::size_t> got(dropped.begin(), dropped.end());
  // `a` was taken twice and given back once, 2 - 1 = 1; `b` was taken once.
  EXPECT_EQ(got, (std::map<std::shared_ptr<SerialMonitor>, std::size_t>{{a, 1}, {b, 1}}));
  EXPECT_TRUE(holds_.drop_window(pop).empty()) << "never twice";
  EXPECT_FALSE(holds_.take_back(pop, a)) << "the page's late close finds nothing left";
  EXPECT_EQ(holds_.count(main, a), 1u) << "another window keeps its hold";

  // A new window under the same label counts afresh.
  ASSERT_TRUE(add(pop, b));
  EXPECT_EQ(holds_.count(pop, b), 1u);
}

TEST_F(WindowHoldsTest, AHoldTakenWhileItsWindowIsDestroyedIsRefused) {
  auto a = monitor("ttyUSB0");
  const std::string pop = "serial-monitor::_dev_ttyUSB0";
  auto ticket = holds_.begin(pop);  // the page's open is on its way
  EXPECT_TRUE(holds_.drop_window(pop).empty());
  EXPECT_FALSE(holds_.add(ticket, a)) << "counted after the release, it would never be given back";
  EXPECT_EQ(holds_.count(pop, a), 0u);
  EXPECT_TRUE(holds_.add(holds_.begin(pop), a)) << "a call begun after the destruction counts";
}

TEST_F(WindowHoldsTest, MonitorsThatAreGoneAreLeftOut) {
  auto a = monitor("ttyUSB0");
  ASSERT_TRUE(add("main", a));
  a->close();
  // The fixture's own reference has to go too, or the monitor would never expire.
  started_.clear();
  std::weak_ptr<SerialMonitor> weak = a;
  a.reset();
  // Waits at most 200 times 10 ms, about 2 s, for the last reference to be released.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(weak.expired());
  // The entry with count 1 is still in the map, but its weak reference no longer locks, so the
  // drop skips it.
  EXPECT_TRUE(holds_.drop_window("main").empty());
}

}  // namespace
}  // namespace app::serial
