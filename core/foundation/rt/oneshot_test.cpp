/*
 * Checks how a oneshot channel ends: with its value, or with nullopt once the sender is gone,
 * whether the receiver parks before or after that. Sender and receiver share one state, and
 * destroying or replacing an end marks it gone there. Receivers run as tasks on the runtime, while
 * sends come from the test thread or a plain thread.
 */
#include "core/foundation/rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/rt_test.hpp"

namespace core::rt {
namespace {

using test_support::finish;
using test_support::Stage;

using namespace std::chrono_literals;

TEST(Oneshot, TheValueReachesTheReceiverWhetherItWaitsFirstOrNot) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    EXPECT_EQ(finish(rx.recv()), std::optional<std::string>("early"));
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    // The outer optional tells whether recv() has returned, the inner one what it returned.
    std::optional<std::optional<std::string>> got;
    Stage stage;
    stage.start([&rx = rx, &got]() -> Task<void> { got = co_await rx.recv(); });
    stage.settle();
    EXPECT_FALSE(got.has_value());
    std::thread sender([&tx = tx] { EXPECT_TRUE(tx.send("from another thread")); });
    sender.join();
    ASSERT_TRUE(stage.run_until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, std::optional<std::string>("from another thread"));
  }
}

TEST(Oneshot, OnlyTheFirstSendIsDelivered) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(finish(rx.recv()), std::optional<int>(1));
}

TEST(Oneshot, SenderGoneWithoutSendingGivesNothing) {
  for (bool parked_first : {false, true}) {
    SCOPED_TRACE(parked_first ? "receiver parked first" : "sender gone first");
    auto [tx, rx] = oneshot<int>();
    // The move leaves `tx` without state, so its destructor does nothing and reset() below decides
    // when the sender goes.
    std::optional<OneshotSender<int>> sender(std::move(tx));
    std::optional<std::optional<int>> got;
    Stage stage;
    if (parked_first) {
      stage.start([&rx = rx, &got]() -> Task<void> { got = co_await rx.recv(); });
      stage.settle();
      EXPECT_FALSE(got.has_value());
    }
    sender.reset();
    if (!parked_first) stage.start([&rx = rx, &got]() -> Task<void> { got = co_await rx.recv(); });
    ASSERT_TRUE(stage.run_until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, std::nullopt);
  }
}

TEST(Oneshot, ReplacingASenderEndsItsChannel) {
  auto [tx1, rx1] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  // Assignment first marks channel 1's sender gone, then takes over channel 2's state. So rx1 gets
  // nullopt and a send through tx1 reaches rx2.
  tx1 = std::move(tx2);
  EXPECT_EQ(finish(rx1.recv()), std::nullopt);
  EXPECT_TRUE(tx1.send(3));
  EXPECT_EQ(finish(rx2.recv()), std::optional<int>(3));
}

TEST(Oneshot, MoveOnlyValuesPassThrough) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.send(std::make_unique<int>(8)));
  auto v = finish(rx.recv());
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 8);
}

TEST(Oneshot, SendToAReceiverThatIsGoneIsNotDelivered) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  // The moved-to receiver set receiver_gone when its block ended, so send() refuses the value.
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, RecvCancelledByATimeLimitLeavesTheChannelWorking) {
  auto [tx, rx] = oneshot<int>();
  // An empty outer optional means the limit passed; a recv() that itself returned nullopt would
  // compare unequal here.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(finish(with_timeout(2ms, rx.recv())), std::nullopt);
  EXPECT_TRUE(tx.send(5));
  // recv() takes the value only after it resumes and locks the state, so the cancelled waits
  // before this consumed nothing.
  EXPECT_EQ(finish(with_timeout(30s, rx.recv())), std::optional<std::optional<int>>(5));
}

}  // namespace
}  // namespace core::rt
