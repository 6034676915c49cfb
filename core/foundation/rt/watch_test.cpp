/*
 * Checks the watch channel through its sender and receivers: which values count as seen, how
 * changes coalesce, and how the end is reported. The simpler tests drive one changed() at a time
 * to its result from the test thread; the later ones park several receivers, run them against a
 * fast sender, or cancel their waits. Several tests hold the sender in a std::optional, so that
 * reset() destroys it and closes the channel at a chosen point.
 */
#include "core/foundation/rt/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using namespace test_support;

TEST(Watch, TheValuePresentAtSubscribeCountsAsSeen) {
  Watch<int> tx(1);
  auto rx = tx.subscribe();
  // The result is an optional inside an optional: the outer one is empty when the limit passed,
  // the inner one when the channel closed. Comparing with nullopt tests the outer one, so a closed
  // channel would not pass for a quiet one.
  EXPECT_EQ(finish(with_timeout(kQuiet, rx.changed())), std::nullopt) << "the initial value woke the receiver";
  EXPECT_EQ(rx.borrow(), 1);

  tx.send(2);
  // `late` starts with version 1 as seen, while `rx` still has 0: the same value is new to one and
  // old to the other.
  auto late = tx.subscribe();
  EXPECT_EQ(finish(rx.changed()), std::optional<int>(2));
  EXPECT_EQ(finish(with_timeout(kQuiet, late.changed())), std::nullopt) << "2 was there when `late` subscribed";
}

TEST(Watch, ChangesCoalesceIntoTheLatestValue) {
  Watch<std::string> tx("stopped");
  auto rx = tx.subscribe();
  tx.send("starting");
  tx.send("running");
  tx.send("stopping");
  // Three sends took the version from 0 to 3; one changed() marks 3 as seen, so nothing is left
  // for the next call.
  EXPECT_EQ(finish(rx.changed()), std::optional<std::string>("stopping"));
  EXPECT_EQ(finish(with_timeout(kQuiet, rx.changed())), std::nullopt);

  tx.send("stopping");  // the same value again is still a change
  EXPECT_EQ(finish(rx.changed()), std::optional<std::string>("stopping"));
}

TEST(Watch, BorrowLeavesTheValueUnseenAndBorrowAndUpdateMarksIt) {
  Watch<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(5);
  EXPECT_EQ(rx.borrow(), 5);
  EXPECT_EQ(tx.borrow(), 5);
  EXPECT_EQ(finish(rx.changed()), std::optional<int>(5)) << "borrow() marked the value seen";

  tx.send(6);
  EXPECT_EQ(rx.borrow_and_update(), 6);
  EXPECT_EQ(finish(with_timeout(kQuiet, rx.changed())), std::nullopt) << "borrow_and_update() left it unseen";
}

TEST(Watch, ACopiedReceiverStartsFromWhatTheOriginalHasSeen) {
  Watch<int> tx(0);
  auto rx = tx.subscribe();
  tx.send(1);
  auto unseen_copy = rx;
  EXPECT_EQ(finish(rx.changed()), std::optional<int>(1));
  auto seen_copy = rx;
  // The copy kept its own seen version, 0, so the original's changed() did not use up the value
  // for it.
  EXPECT_EQ(finish(unseen_copy.changed()), std::optional<int>(1));
  EXPECT_EQ(finish(with_timeout(kQuiet, seen_copy.changed())), std::nullopt);
}

TEST(Watch, SendIfModifiedPublishesOnlyAChange) {
  Watch<std::vector<int>> tx({1});
  auto rx = tx.subscribe();
  // The vector holds one element, so the callback returns false and the version stays as it was.
  EXPECT_FALSE(tx.send_if_modified([](std::vector<int>& v) { return v.size() > 5; }));
  EXPECT_EQ(finish(with_timeout(kQuiet, rx.changed())), std::nullopt);

  EXPECT_TRUE(tx.send_if_modified([](std::vector<int>& v) {
    v.push_back(2);
    return true;
  }));
  EXPECT_EQ(finish(rx.changed()), std::optional<std::vector<int>>({1, 2}));
}

TEST(Watch, TheLastValueIsDeliveredBeforeTheEnd) {
  struct Case {
    std::vector<int> sent_before_close;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {{}, {"end"}},
      {{5}, {"5", "end"}},
      {{5, 6, 7}, {"7", "end"}},
  };
  // With 5, 6, 7 sent before the close, the first changed() finds version 3 against 0 and returns
  // 7; only the second, with nothing unseen, gets to the closed flag and reports the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_before_close.size());
    std::optional<Watch<int>> tx(std::in_place, 0);
    auto rx = tx->subscribe();
    for (int v : c.sent_before_close) tx->send(v);
    EXPECT_FALSE(rx.sender_gone());
    tx.reset();
    EXPECT_TRUE(rx.sender_gone()) << "also while a value is left unseen";
    std::vector<std::string> seen;
    for (;;) {
      auto v = finish(rx.changed());
      seen.push_back(v ? std::to_string(*v) : "end");
      if (!v) break;
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(finish(rx.changed()), std::nullopt) << "the end is reported again";
    // The receiver shares ownership of the state, so the last value can be read after the sender
    // is destroyed.
    EXPECT_EQ(rx.borrow(), c.sent_before_close.empty() ? 0 : c.sent_before_close.back());
  }
}

TEST(Watch, ParkedReceiversWakeOnAChangeAndOnTheEnd) {
  std::optional<Watch<int>> tx(std::in_place, 0);
  constexpr int kReceivers = 4;
  std::vector<std::vector<std::string>> logs(kReceivers);
  std::atomic<int> ended = 0;
  Stage stage;
  for (auto& log : logs)
    stage.start([rx = tx->subscribe(), &log, &ended]() mutable -> Task<void> {
      while (auto v = co_await rx.changed()) log.push_back(std::to_string(*v));
      log.push_back("end");
      // Raised after the last push_back, so once `ended` reaches kReceivers every log is complete.
      ++ended;
    });
  stage.settle();  // every receiver is parked

  tx->send(1);
  ASSERT_TRUE(stage.run_until([&] {
    for (auto& l : logs)
      if (l.empty()) return false;
    return true;
  }));
  // A receiver not yet parked would find the closed flag by itself, and the test would not show
  // that closing wakes a waiter.
  stage.settle();  // parked again
  tx.reset();
  ASSERT_TRUE(stage.run_until([&] { return ended == kReceivers; })) << "closing did not wake parked receivers";
  for (auto& l : logs) EXPECT_EQ(l, (std::vector<std::string>{"1", "end"}));
}

TEST(Watch, ReceiversOnSeveralThreadsSeeRisingValuesAndAlwaysTheLast) {
  constexpr int kReceivers = 6, kLast = 20000;
  std::optional<Watch<int>> tx(std::in_place, 0);
  struct Seen {
    int count = 0;
    int last = 0;
    bool rising = true;
  };
  std::vector<std::future<Seen>> seen;
  for (int i = 0; i < kReceivers; ++i)
    seen.push_back(asio::co_spawn(
        executor(),
        [rx = tx->subscribe()]() mutable -> Task<Seen> {
          Seen s;
          while (auto v = co_await rx.changed()) {
            // Values are sent in rising order from 1 and `last` starts at 0, so a repeated or
            // older value shows here. Gaps are allowed, since changes coalesce.
            if (*v <= s.last) s.rising = false;
            s.last = *v;
            ++s.count;
          }
          co_return s;
        },
        asio::use_future));
  for (int v = 1; v <= kLast; ++v) tx->send(v);
  tx.reset();
  for (auto& f : seen) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "a receiver never saw the end";
    Seen s = f.get();
    EXPECT_TRUE(s.rising) << "a value seen twice or out of order";
    EXPECT_EQ(s.last, kLast);
    // A slow receiver may see just the last value, so one is the only count that is certain.
    EXPECT_GE(s.count, 1);
  }
}

TEST(Watch, ChangedCancelledByATimeLimitLeavesTheReceiverWorking) {
  std::optional<Watch<int>> tx(std::in_place, 0);
  auto rx = tx->subscribe();
  // Each time-out cancels a parked wait, which takes its entry off the wait list and marks nothing
  // as seen.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(finish(with_timeout(2ms, rx.changed())), std::nullopt);
  tx->send(9);
  EXPECT_EQ(finish(with_timeout(30s, rx.changed())), std::optional<std::optional<int>>(9));

  // Several receivers time out while parked together, then all still see
  // the next change and the end.
  std::vector<Watch<int>::Receiver> rxs;
  // The vector is filled before any coroutine starts: each one holds a reference to an element,
  // which a later reallocation would leave dangling.
  for (int i = 0; i < 8; ++i) rxs.push_back(tx->subscribe());
  std::vector<std::future<int>> timeouts;
  for (auto& r : rxs)
    timeouts.push_back(asio::co_spawn(
        executor(),
        [](Watch<int>::Receiver& r) -> Task<int> {
          int n = 0;
          // The limits cycle through 100, 200, 300, 400 and 500 microseconds (i = 7 gives 300), so
          // the receivers' cancellations fall at varying moments against each other's parking.
          for (int i = 0; i < 50; ++i)
            if (!co_await with_timeout(std::chrono::microseconds(100 + i % 5 * 100), r.changed())) ++n;
          co_return n;
        }(r),
        asio::use_future));
  // All loops must be over before 10 is sent: a loop still running would take the value and count
  // fewer than 50 time-outs.
  for (auto& f : timeouts) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), 50);
  }
  tx->send(10);
  tx.reset();
  for (auto& r : rxs) {
    EXPECT_EQ(finish(r.changed()), std::optional<int>(10));
    EXPECT_EQ(finish(r.changed()), std::nullopt);
  }
}

}  // namespace
}  // namespace core::rt
