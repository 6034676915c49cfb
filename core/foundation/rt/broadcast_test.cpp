/*
 * Checks the broadcast channel from the outside: what receivers get, in what order, how loss and
 * closing are reported, and when a sender waits. Results are turned into short texts by the show
 * overloads, so values, lag reports and the end can be compared as one sequence. Tests that need
 * an exact interleaving run coroutines on a Stage, which moves only when driven by settle or
 * run_until. Tests of races spawn coroutines on the runtime's executor and collect them through
 * futures with a 30 s limit, so a lost wake-up fails instead of hanging. Receivers subscribe
 * before the sends they are meant to see.
 */
#include "core/foundation/rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using test_support::finish;
using test_support::Stage;

using namespace std::chrono_literals;
using Channel = Broadcast<int>;

// A Result holds one of three alternatives; get_if gives null for the ones not held, so what is
// left after a value and a lag report is the end.
std::string show(const Channel::Result& r) {
  if (auto* v = std::get_if<int>(&r)) return std::to_string(*v);
  if (auto* l = std::get_if<Lagged>(&r)) return "lagged " + std::to_string(l->missed);
  return "closed";
}

// "nothing" stands for nullopt, where a receiver would have to wait, and so stays distinct from
// "closed".
std::string show(const std::optional<Channel::Result>& r) { return r ? show(*r) : "nothing"; }

// Uses the same words for lag and end as the overload for single results. Values are joined by
// commas, so "6,7,8" also shows that they came in one batch.
std::string show(const Channel::Receiver::Batch& b) {
  if (auto* l = std::get_if<Lagged>(&b)) return "lagged " + std::to_string(l->missed);
  if (std::holds_alternative<Closed>(b)) return "closed";
  std::string out;
  for (int v : std::get<std::vector<int>>(b)) {
    if (!out.empty()) out += ',';
    out += std::to_string(v);
  }
  return out;
}

TEST(Broadcast, SendReportsHowManyReceiversWillSeeTheValue) {
  auto tx = Channel::channel(8);
  EXPECT_EQ(tx.send(1), 0u) << "no receiver: the value is dropped";

  // The cursor of a new receiver starts at the tail, so it has nothing to take whatever was sent
  // earlier.
  auto a = tx.subscribe();
  EXPECT_EQ(show(a.try_recv()), "nothing") << "a value sent before subscribing is not seen";
  EXPECT_EQ(tx.send(2), 1u);
  {
    // b and c live only inside this block. Their destructors erase their cursors, which is why the
    // count returned by send drops from 3 back to 1 afterwards.
    auto b = tx.subscribe();
    auto c = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    EXPECT_EQ(tx.send(3), 3u);
    EXPECT_EQ(show(b.try_recv()), "3");
  }
  // The value b took and the ones c never took must not disturb a, which has read nothing yet and
  // still gets 2, 3 and 4 in order.
  EXPECT_EQ(tx.send(4), 1u);
  EXPECT_EQ(show(a.try_recv()), "2");
  EXPECT_EQ(show(a.try_recv()), "3");
  EXPECT_EQ(show(a.try_recv()), "4");
  EXPECT_EQ(show(a.try_recv()), "nothing");

  { auto gone = std::move(a); }
  // The move left a without a channel, so the cursor was erased once, by the temporary owner at
  // the end of its block; the destructor of a itself then does nothing.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(5), 0u);
}

// Two receivers share a channel: slow takes nothing until the sends are over, while fast takes
// each value at once when they are sent one by one. With capacity 4 and 10 values, 6 to 9 are
// still held, so slow first sees "lagged 6" and then 6, 7, 8, 9.
TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenGoesOnWithTheOldestHeld) {
  struct Case {
    std::size_t capacity;
    int sent;
    // A lag report is an entry of its own here and takes one receive, apart from the value that
    // follows it.
    std::vector<std::string> slow_sees;
  };
  const Case cases[] = {
      {4, 4, {"0", "1", "2", "3"}},
      {4, 5, {"lagged 1", "1", "2", "3", "4"}},
      {4, 10, {"lagged 6", "6", "7", "8", "9"}},
      {1, 3, {"lagged 2", "2"}},
      {0, 2, {"lagged 1", "1"}},  // a zero capacity holds one value
  };
  for (const auto& c : cases) {
    for (bool batched : {false, true}) {
      SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent) +
                   (batched ? " in one batch" : " one by one"));
      std::optional<Channel::Sender> tx = Channel::channel(c.capacity);
      auto slow = tx->subscribe();
      auto fast = tx->subscribe();
      // A batch goes in under one lock, so fast has no chance to take anything in between and must
      // lag exactly as slow does.
      if (batched) {
        std::vector<int> values;
        for (int i = 0; i < c.sent; ++i) values.push_back(i);
        EXPECT_EQ(tx->send_all(values), 2u);
      } else {
        std::vector<std::string> fast_saw, fast_expected;
        for (int i = 0; i < c.sent; ++i) {
          tx->send(i);
          fast_saw.push_back(show(fast.try_recv()));
          fast_expected.push_back(std::to_string(i));
        }
        EXPECT_EQ(fast_saw, fast_expected) << "a receiver that keeps up never lags";
      }

      std::vector<std::string> slow_saw;
      // One recv per expected entry: a further one would wait, since a sender is still alive. The
      // try_recv below checks that nothing is left over.
      for (std::size_t i = 0; i < c.slow_sees.size(); ++i) slow_saw.push_back(show(finish(slow.recv())));
      EXPECT_EQ(slow_saw, c.slow_sees);
      EXPECT_EQ(show(slow.try_recv()), "nothing");
      if (batched) {
        std::vector<std::string> fast_saw;
        for (std::size_t i = 0; i < c.slow_sees.size(); ++i) fast_saw.push_back(show(finish(fast.recv())));
        EXPECT_EQ(fast_saw, c.slow_sees);
      }

      // After a lag report and a full drain the cursor is level with the tail again, so the next
      // value arrives without another report.
      tx->send(100);
      EXPECT_EQ(show(finish(slow.recv())), "100");
      // Closing discards nothing. slow reaches the end while fast still has 100 to take, so the
      // end comes to each receiver at its own position.
      tx.reset();
      EXPECT_EQ(show(finish(slow.recv())), "closed");
      EXPECT_EQ(show(finish(fast.recv())), "100");
      EXPECT_EQ(show(finish(fast.recv())), "closed");
    }
  }
}

TEST(Broadcast, RecvManyTakesWhatIsHeldUpToTheLimit) {
  std::optional<Channel::Sender> tx = Channel::channel(4);
  EXPECT_EQ(tx->send_all(std::vector<int>{1, 2}), 0u) << "no receiver: the values are dropped";
  auto rx = tx->subscribe();

  // Values dropped for want of a receiver took no sequence numbers. Of these ten, the channel of 4
  // keeps 6 to 9, hence a lag of 6.
  std::vector<int> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  EXPECT_EQ(tx->send_all(ten), 1u);
  // The lag report comes alone, without values, and moves the cursor to the oldest value held; the
  // next call starts there.
  EXPECT_EQ(show(finish(rx.recv_many(3))), "lagged 6");
  EXPECT_EQ(show(finish(rx.recv_many(3))), "6,7,8");
  EXPECT_EQ(show(finish(rx.recv_many(0))), "9") << "a limit of 0 takes one value";

  std::optional<std::string> got;
  Stage stage;
  stage.start([&]() -> Task<void> { got = show(co_await rx.recv_many(100)); });
  stage.settle();  // parked on an empty channel
  EXPECT_FALSE(got);
  // Both values go in before the one wake-up, so the parked receiver finds them together and
  // returns them as a single batch.
  tx->send_all(std::vector<int>{10, 11});
  ASSERT_TRUE(stage.run_until([&] { return got.has_value(); }));
  EXPECT_EQ(*got, "10,11");

  // The value is still held when the last sender goes, so it must come out before the end does.
  tx->send(12);
  tx.reset();
  EXPECT_EQ(show(finish(rx.recv_many(100))), "12");
  EXPECT_EQ(show(finish(rx.recv_many(100))), "closed");
}

TEST(Broadcast, ClosedOnlyWhenEverySenderIsGone) {
  std::optional<Channel::Sender> first = Channel::channel(4);
  auto rx = first->subscribe();
  std::optional<Channel::Sender> copy = *first;
  // This starts as the sender of a channel of its own. The assignment below takes its argument by
  // value and swaps, so the copy adds one to the first channel's sender count, and the old channel
  // is let go with the argument.
  std::optional<Channel::Sender> assigned = Channel::channel(1);
  *assigned = *first;  // now a third sender of the first channel

  first.reset();
  copy.reset();
  // Two of three senders are gone, so the count is 1: an empty channel must read as "nothing" and
  // not yet as "closed".
  EXPECT_EQ(show(rx.try_recv()), "nothing");
  EXPECT_EQ(assigned->send(9), 1u);
  assigned.reset();
  EXPECT_EQ(show(rx.try_recv()), "9");
  EXPECT_EQ(show(rx.try_recv()), "closed");
  EXPECT_EQ(show(rx.try_recv()), "closed") << "the end is reported again";
}

// Receivers parked in recv have to notice the end by being woken, since no further value will
// come. The test covers the drop with values still untaken and with the receivers parked on an
// empty channel.
TEST(Broadcast, DroppingTheLastSenderWakesParkedReceiversAfterTheyDrain) {
  for (bool pending_at_drop : {false, true}) {
    SCOPED_TRACE(pending_at_drop ? "values pending at the drop" : "nothing pending at the drop");
    std::optional<Channel::Sender> tx = Channel::channel(8);
    std::optional<Channel::Sender> other = *tx;
    // Never parks: it is read with try_recv only, and so shows from outside the coroutines whether
    // the channel counts as closed.
    auto probe = tx->subscribe();
    constexpr int kReceivers = 4;
    // Sized before the coroutines start and not resized later, because each of them keeps a
    // reference to its own log.
    std::vector<std::vector<std::string>> logs(kReceivers);
    std::atomic<int> ended = 0;
    Stage stage;
    for (auto& log : logs) {
      stage.start([rx = tx->subscribe(), &log, &ended]() mutable -> Task<void> {
        for (;;) {
          auto r = co_await rx.recv();
          log.push_back(show(r));
          if (std::holds_alternative<Closed>(r)) break;
        }
        ++ended;
      });
    }
    // Builds a predicate for run_until that holds once each log has at least n entries. n is
    // captured by value because the predicate outlives this call.
    auto each_has = [&](std::size_t n) {
      return [&logs, n] {
        for (auto& l : logs)
          if (l.size() < n) return false;
        return true;
      };
    };
    stage.settle();  // every receiver is parked on an empty channel

    tx->send(1);
    ASSERT_TRUE(stage.run_until(each_has(1)));
    tx.reset();  // another sender remains
    EXPECT_EQ(show(probe.try_recv()), "1");
    EXPECT_EQ(show(probe.try_recv()), "nothing");

    // The stage is not driven between these sends and the drop, so 2 and 3 are still held when the
    // last sender goes. In the other branch settle parks the receivers again first, leaving the
    // drop itself as the only thing that can wake them.
    if (pending_at_drop) {
      other->send(2);
      other->send(3);
      other.reset();
    } else {
      stage.settle();
      other.reset();
    }
    ASSERT_TRUE(stage.run_until([&] { return ended == kReceivers; })) << "parked receivers were not woken";
    std::vector<std::string> expected =
        pending_at_drop ? std::vector<std::string>{"1", "2", "3", "closed"} : std::vector<std::string>{"1", "closed"};
    for (auto& l : logs) EXPECT_EQ(l, expected);
  }
}

TEST(Broadcast, EveryReceiverOnEveryThreadSeesEveryValueInTheSameOrder) {
  constexpr int kSenders = 4, kPerSender = 5000, kReceivers = 6;
  constexpr int kTotal = kSenders * kPerSender;
  auto tx = Channel::channel(kTotal);  // room for all: nobody lags
  std::vector<std::future<std::vector<int>>> seen;
  // Each receiver subscribes while its lambda is built on this thread, before any sender thread
  // starts, so none can miss the first values however late its coroutine runs. Odd ones take
  // batches of at most 7, even ones single values.
  for (int i = 0; i < kReceivers; ++i) {
    bool batches = i % 2 == 1;
    seen.push_back(asio::co_spawn(
        executor(),
        [rx = tx.subscribe(), batches]() mutable -> Task<std::vector<int>> {
          std::vector<int> got;
          for (;;) {
            if (batches) {
              auto b = co_await rx.recv_many(7);
              if (auto* vs = std::get_if<std::vector<int>>(&b)) {
                // Faults are logged as negative numbers, which no sender sends: -2 for a batch of
                // a wrong size, -1 for a lag. The checks on the results then trip over them.
                if (vs->empty() || vs->size() > 7) got.push_back(-2);
                got.insert(got.end(), vs->begin(), vs->end());
                continue;
              }
              if (std::holds_alternative<Lagged>(b)) got.push_back(-1);
              co_return got;
            }
            auto r = co_await rx.recv();
            if (auto* v = std::get_if<int>(&r)) {
              got.push_back(*v);
              continue;
            }
            if (std::holds_alternative<Lagged>(r)) got.push_back(-1);
            co_return got;
          }
        },
        asio::use_future));
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([tx, s]() mutable {
      // A value encodes its sender and position: 12003 is number 2003 of sender 2, as 12003 / 5000
      // = 2. Even senders send singly and odd ones in tens, so both ways of sending mix on one
      // channel.
      if (s % 2 == 0) {
        for (int k = 0; k < kPerSender; ++k) tx.send(s * kPerSender + k);
        return;
      }
      std::vector<int> batch;
      for (int k = 0; k < kPerSender; ++k) {
        batch.push_back(s * kPerSender + k);
        if (batch.size() == 10) {
          tx.send_all(batch);
          batch.clear();
        }
      }
      // 5000 is a multiple of 10, so this batch is empty. It pushes nothing but still wakes parked
      // receivers, which must find nothing to take and wait again.
      tx.send_all(batch);
    });
  // tx counts as a sender too, so the channel cannot close before it is destroyed after the join.
  for (auto& t : senders) t.join();
  { auto last = std::move(tx); }

  std::vector<std::vector<int>> results;
  for (auto& f : seen) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "a receiver never saw the end";
    results.push_back(f.get());
  }
  // The right total, together with unbroken numbering per sender in the loop below, means that no
  // value is missing or doubled.
  ASSERT_EQ(results[0].size(), std::size_t(kTotal));
  std::vector<int> next(kSenders, 0);
  for (int v : results[0]) {
    ASSERT_GE(v, 0);
    int s = v / kPerSender;
    ASSERT_EQ(v, s * kPerSender + next[s]) << "values of one sender out of order";
    ++next[s];
  }
  // How the senders interleave is left open, but it must be the same for all receivers, so
  // comparing with the first one is enough.
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(results[i] == results[0]) << "receiver " << i;
}

// A channel of 8 under 30000 sends that never wait lets receivers fall behind at unpredictable
// points. Whatever they lose, the values received and the losses reported must add up without a
// gap.
TEST(Broadcast, ReceiversFallingBehindUnderLoadAccountForEveryValue) {
  constexpr int kValues = 30000, kReceivers = 6;
  struct Tally {
    // Also the next value expected. After value 4 it is 5; a report of 3 lost makes it 8, and then
    // the next value must be 8.
    std::int64_t accounted = 0;  // values received plus values reported lost
    int last = -1;
    int faults = 0;
  };
  auto tx = Channel::channel(8);
  std::vector<std::future<Tally>> tallies;
  for (int i = 0; i < kReceivers; ++i) {
    bool slow = i % 2 == 1;
    tallies.push_back(asio::co_spawn(
        executor(),
        [rx = tx.subscribe(), slow]() mutable -> Task<Tally> {
          Tally t;
          for (;;) {
            auto r = co_await rx.recv();
            if (auto* v = std::get_if<int>(&r)) {
              if (*v != t.accounted) ++t.faults;
              t.accounted = *v + 1;
              t.last = *v;
              // Posting to its own executor after each value suspends the coroutine, giving the
              // sender time to run ahead.
              if (slow) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            } else if (auto* l = std::get_if<Lagged>(&r)) {
              if (l->missed == 0) ++t.faults;
              t.accounted += static_cast<std::int64_t>(l->missed);
            } else {
              co_return t;
            }
          }
        },
        asio::use_future));
  }
  for (int v = 0; v < kValues; ++v) tx.send(v);
  { auto last = std::move(tx); }
  for (auto& f : tallies) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    Tally t = f.get();
    EXPECT_EQ(t.faults, 0) << "a value out of sequence or an empty lag report";
    EXPECT_EQ(t.accounted, kValues);
    EXPECT_EQ(t.last, kValues - 1) << "the last value is held until every receiver has it";
  }
}

TEST(Broadcast, ReceiveCancelledByATimeLimitLeavesTheChannelWorking) {
  std::optional<Channel::Sender> tx = Channel::channel(4);
  auto rx = tx->subscribe();
  // Each round parks the receiver and cancels the wait. The cancelled wait must clear the waiting
  // mark and leave the cursor in place, or the sends below would be counted or delivered wrongly.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(finish(with_timeout(2ms, rx.recv())), std::nullopt);

  EXPECT_EQ(tx->send(7), 1u);
  EXPECT_EQ(show(finish(rx.recv())), "7");

  // The send may come before or after the spawned receive parks. Either order must deliver 8, well
  // inside the limit.
  auto in_time = asio::co_spawn(executor(), with_timeout(30s, rx.recv()), asio::use_future);
  tx->send(8);
  ASSERT_EQ(in_time.wait_for(30s), std::future_status::ready);
  auto r = in_time.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), "8");

  tx.reset();
  // The outer optional tells a timeout from a result: the end of the channel must come as a
  // result, not as nullopt.
  auto end = finish(with_timeout(30s, rx.recv()));
  ASSERT_TRUE(end);
  EXPECT_EQ(show(*end), "closed");
}

TEST(Broadcast, ManyTimedOutReceivesOnSeveralThreadsLeaveNoStaleWaiter) {
  constexpr int kReceivers = 16, kRounds = 100;
  auto tx = Channel::channel(4);
  std::vector<Channel::Receiver> rxs;
  // All receivers are in place before any coroutine starts, since the coroutines hold references
  // into this vector and growth would move the elements.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  std::vector<std::future<int>> timeouts;
  // The receiver is passed as an argument instead of captured: the coroutine outlives the lambda
  // object, and a capture would go with it.
  for (auto& rx : rxs)
    timeouts.push_back(asio::co_spawn(
        executor(),
        [](Channel::Receiver& rx) -> Task<int> {
          // Counts the rounds that timed out. Nothing is sent meanwhile, so all 100 must. The
          // limits run from 100 to 400 microseconds, so the cancellations of different receivers
          // fall at varying moments.
          int n = 0;
          for (int i = 0; i < kRounds; ++i)
            if (!co_await with_timeout(std::chrono::microseconds(100 + i % 7 * 50), rx.recv())) ++n;
          co_return n;
        }(rx),
        asio::use_future));
  for (auto& f : timeouts) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), kRounds);
  }
  // This send wakes whatever the 1600 cancelled waits left in the wait list, and each receiver
  // must still get the value.
  EXPECT_EQ(tx.send(42), std::size_t(kReceivers));
  for (auto& rx : rxs) EXPECT_EQ(show(finish(rx.recv())), "42");
}

// A receiver may be handed a value by move when no other receiver still
// needs it; every receiver must still get every value whole, whoever takes
// it first and however.
TEST(Broadcast, EveryReceiverGetsWholeValuesWhoeverTakesThemFirst) {
  using Strings = Broadcast<std::string>;
  struct Step {
    int receiver;
    std::size_t take;  // values to take; 0: everything there, in one batch
  };
  struct Case {
    const char* what;
    int sent;  // into a channel of 8
    std::vector<Step> steps;
    std::vector<std::string> each_sees;
  };
  // Moving a long string out gives its buffer away, so a value moved too early would reach the
  // next receiver damaged and differ from the text expected here.
  auto values = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("a value long enough to live on the heap #" + std::to_string(i));
    return v;
  };
  auto lagged = [&](int missed, int from, int to) {
    auto v = values(from, to);
    v.insert(v.begin(), "lagged " + std::to_string(missed));
    return v;
  };
  // In the third case receiver 2 takes value 0 when the others stand at 3 and 2, so it may be
  // moved out. When it later takes 1 to 5, receiver 0 still stands at 3: 1 and 2 may be moved, 3
  // to 5 must be copied. In the last case the lag report counts as one of the three takes.
  const Case cases[] = {
      {"the first to subscribe takes first", 6, {{0, 0}, {1, 0}, {2, 0}}, values(0, 6)},
      {"the last to subscribe takes first", 6, {{2, 0}, {1, 0}, {0, 0}}, values(0, 6)},
      {"one by one in turns", 6, {{1, 2}, {0, 3}, {2, 1}, {1, 0}, {2, 0}, {0, 0}}, values(0, 6)},
      {"behind the others after a lag", 12, {{0, 0}, {2, 0}, {1, 3}, {1, 0}}, lagged(4, 4, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tx = Strings::channel(8);
    std::vector<Strings::Receiver> rxs;
    for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());
    tx.send_all(values(0, c.sent));
    std::vector<std::vector<std::string>> seen(3);
    for (const auto& step : c.steps) {
      auto& rx = rxs[step.receiver];
      auto& log = seen[step.receiver];
      if (step.take == 0) {
        // A lag report comes without values, so the loop asks again. At most 8 values are held, so
        // one batch under the limit of 100 then empties the channel.
        for (;;) {
          auto batch = finish(rx.recv_many(100));
          if (auto* l = std::get_if<Lagged>(&batch)) {
            log.push_back("lagged " + std::to_string(l->missed));
            continue;
          }
          auto& vs = std::get<std::vector<std::string>>(batch);
          log.insert(log.end(), vs.begin(), vs.end());
          break;
        }
        continue;
      }
      for (std::size_t k = 0; k < step.take; ++k) {
        auto r = rx.try_recv();
        ASSERT_TRUE(r);
        if (auto* l = std::get_if<Lagged>(&*r))
          log.push_back("lagged " + std::to_string(l->missed));
        else
          log.push_back(std::get<std::string>(*r));
      }
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], c.each_sees) << "receiver " << i;
  }
}

// What a receiver draining a channel saw.
struct Seen {
  std::vector<int> values;
  // Sum of all lag reports, so 0 means that nothing was lost.
  std::uint64_t lagged = 0;
};

// Takes values with recv_many(max) until the channel closes.
Task<Seen> drain(Channel::Receiver rx, std::size_t max) {
  Seen seen;
  for (;;) {
    auto b = co_await rx.recv_many(max);
    if (auto* vs = std::get_if<std::vector<int>>(&b)) {
      seen.values.insert(seen.values.end(), vs->begin(), vs->end());
    } else if (auto* l = std::get_if<Lagged>(&b)) {
      seen.lagged += l->missed;
    } else {
      co_return seen;
    }
  }
}

// Sends 0..n-1 with send_many, `batch` values a call, then closes the
// channel (the only sender).
Task<void> send_range(Channel::Sender tx, int n, std::size_t batch) {
  // Reused for each call. send_many works on a span of this vector, so it must stay untouched
  // until the call has finished; awaiting it before the next clear ensures that. `batch` must be
  // at least 1, or the loop would not advance.
  std::vector<int> values;
  for (int first = 0; first < n; first += static_cast<int>(batch)) {
    values.clear();
    // The last batch may be short: 5000 values in batches of 650 make seven full ones and one of
    // 450.
    for (int v = first; v < std::min(n, first + static_cast<int>(batch)); ++v) values.push_back(v);
    co_await tx.send_many(values);
  }
}

TEST(Broadcast, SendManyWaitsForAReceiverThatKeepsUpSoItGetsEveryValue) {
  constexpr int kValues = 5000;
  struct Case {
    std::size_t capacity, batch, max;
    bool threads;  // on the runtime's threads, or all on one staged thread
  };
  // Batches larger than the channel force send_many to wait in the middle of a call. With capacity
  // 1 the room it waits for is (1 + 1) / 2 = 1, the smallest step there is; taking one value at a
  // time tests the wake-up at half a channel.
  const Case cases[] = {
      {8, 50, 1000, false}, {8, 3, 1, false},      {1, 1, 1, false},
      {256, 650, 1024, false}, {256, 650, 1024, true}, {8, 50, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", batches of " + std::to_string(c.batch) +
                 ", taking up to " + std::to_string(c.max) + (c.threads ? ", threads" : ", one thread"));
    auto tx = Channel::channel(c.capacity);
    auto rx = tx.subscribe();
    Seen seen;
    if (c.threads) {
      auto got = asio::co_spawn(executor(), drain(std::move(rx), c.max), asio::use_future);
      spawn(send_range(std::move(tx), kValues, c.batch));
      ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
      seen = got.get();
    } else {
      bool done = false;
      Stage stage;
      stage.start([&, rx = std::move(rx)]() mutable -> Task<void> {
        seen = co_await drain(std::move(rx), c.max);
        done = true;
      });
      stage.settle();  // the receiver waits on an empty channel
      // Sender and receiver now share one thread, so neither can advance unless the other parks
      // and is woken again; a missed wake-up on either side would stop both.
      stage.start(send_range(std::move(tx), kValues, c.batch));
      ASSERT_TRUE(stage.run_until([&] { return done; }));
    }
    EXPECT_EQ(seen.lagged, 0u);
    ASSERT_EQ(seen.values.size(), std::size_t(kValues));
    for (int i = 0; i < kValues; ++i)
      if (seen.values[i] != i) {
        ADD_FAILURE() << "value " << i << " came as " << seen.values[i];
        break;
      }
  }
}

// A receiver that stopped taking values holds send_many back only for a
// while, then loses the oldest values like with send; one that keeps up
// meanwhile gets them all.
TEST(Broadcast, SendManyHoldsBackForAStoppedReceiverOnlyForAWhile) {
  using Clock = std::chrono::steady_clock;
  constexpr int kValues = 100;
  constexpr std::size_t kCapacity = 4;
  // The two ways to stop use different windows. A receiver that never received counts as keeping
  // up for 50 ms from its subscription; one parked in recv counts from the first send that wakes
  // it, for 1 s.
  for (bool woken : {false, true}) {
    SCOPED_TRACE(woken ? "woken from a wait and never run" : "never received after subscribing");
    const Clock::duration window = woken ? Channel::kWakeUpWindow : Channel::kKeepUpWindow;
    std::optional<Channel::Sender> tx = Channel::channel(kCapacity);
    auto fast = asio::co_spawn(executor(), drain(tx->subscribe(), 1000), asio::use_future);
    // Read before subscribing, so it is no later than the moment the channel itself starts
    // counting from, and the lower bound on the wait holds exactly.
    auto stopped_since = Clock::now();
    std::optional<Channel::Receiver> stopped = tx->subscribe();
    std::optional<std::string> stopped_got;
    Stage stage;  // never driven while the values are sent
    if (woken) {
      stage.start([&]() -> Task<void> { stopped_got = show(co_await stopped->recv()); });
      stage.settle();
    }

    std::vector<int> values;
    for (int v = 0; v < kValues; ++v) values.push_back(v);
    // send_many moves the elements out of the span it is given, so the expected values are kept
    // apart.
    const std::vector<int> sent = values;
    auto began = Clock::now();
    // The stopped receiver is counted as reached although it lost most values: the result is the
    // number of receivers subscribed at the last step.
    EXPECT_EQ(finish(tx->send_many(values)), 2u);
    auto ended = Clock::now();
    EXPECT_GE(ended - (woken ? began : stopped_since), window) << "the stopped receiver was not waited for";
    EXPECT_LT(ended - began, window + 5s) << "the stopped receiver held the sender back too long";

    tx.reset();
    ASSERT_EQ(fast.wait_for(30s), std::future_status::ready);
    Seen seen = fast.get();
    EXPECT_EQ(seen.lagged, 0u);
    EXPECT_EQ(seen.values, sent);

    std::vector<std::string> rest;
    // In this case the first result goes to the coroutine on the stage, which runs again only now;
    // the rest is read directly.
    if (woken) {
      ASSERT_TRUE(stage.run_until([&] { return stopped_got.has_value(); }));
      rest.push_back(*stopped_got);
    }
    // The end is reported anew by each further call, so without the break this loop would not
    // finish.
    for (auto r = stopped->try_recv(); r; r = stopped->try_recv()) {
      rest.push_back(show(*r));
      if (std::holds_alternative<Closed>(*r)) break;
    }
    // Of 100 values the channel of 4 holds the last four, so 100 - 4 = 96 are reported lost, and
    // the first one held is value 96.
    EXPECT_EQ(rest, (std::vector<std::string>{"lagged 96", "96", "97", "98", "99", "closed"}));
  }
}

}  // namespace
}  // namespace core::rt
