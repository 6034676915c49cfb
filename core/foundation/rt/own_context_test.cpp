#include "core/foundation/rt/own_context.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/foundation/rt/broadcast.hpp"
#include "support/rt_test.hpp"

namespace core::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts the contexts that have ended: a service is destroyed with its
// context.
struct EndMark : asio::execution_context::service {
  using key_type = EndMark;
  static inline asio::execution_context::id id;
  static inline std::atomic<int> ended{0};
  explicit EndMark(asio::execution_context& c) : service(c) {}
  ~EndMark() override { ++ended; }
  void shutdown() override {}
};

void mark_end_of(const asio::any_io_executor& ex) {
  asio::use_service<EndMark>(asio::query(ex, asio::execution::context));
}

bool wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The thread ends once the object is gone and no work is left, but the
// context lasts while a strand of it is held, and ends with the last copy.
TEST(OwnContext, AHeldStrandKeepsTheContextPastItsThread) {
  const int ended_before = EndMark::ended;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::io_context* io = nullptr;
  std::atomic<bool> ran{false};
  {
    OwnContext own;
    auto ex = own.executor();
    mark_end_of(ex);
    io = &static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    strand.emplace(asio::make_strand(ex));
    // Work pending when the object goes still runs.
    auto timer = std::make_shared<asio::steady_timer>(*strand, 50ms);
    timer->async_wait([timer, &ran](boost::system::error_code) { ran = true; });
  }
  ASSERT_TRUE(wait_for([&] { return EndMark::ended != ended_before || io->stopped(); }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(EndMark::ended, ended_before) << "the context ended while a strand of it was held";
  strand.reset();
  EXPECT_EQ(EndMark::ended, ended_before + 1);
}

// Receivers on strands of contexts that end as soon as their receiver is
// done, as a connection's does: the wake-up hands each receiver on from the
// runtime and drops its copy of the receiver's strand after the receiver
// may have finished and its thread ended. That copy freed a strand whose
// context had gone.
TEST(OwnContext, AChannelWakesAReceiverWhoseContextEndsWithIt) {
  using Channel = Broadcast<int>;
  constexpr int kRounds = 300;
  const int ended_before = EndMark::ended;
  std::atomic<int> received{0};
  for (int round = 0; round < kRounds; ++round) {
    auto tx = Channel::channel(4);
    std::atomic<bool> started{false};
    auto own = std::make_shared<OwnContext>();
    auto ex = own->executor();
    mark_end_of(ex);
    auto take = [](Channel::Receiver rx, std::shared_ptr<OwnContext> own, std::atomic<bool>& started,
                   std::atomic<int>& received) -> Task<void> {
      started = true;
      if (std::holds_alternative<int>(co_await rx.recv())) ++received;
      own.reset();  // the thread ends once this returns
    };
    asio::co_spawn(asio::make_strand(ex), take(tx.subscribe(), std::move(own), started, received), asio::detached);
    ASSERT_TRUE(wait_for([&] { return started.load(); }));
    tx.send(round);
    ASSERT_TRUE(wait_for([&] { return received == round + 1; }));
  }
  EXPECT_TRUE(wait_for([&] { return EndMark::ended == ended_before + kRounds; }))
      << EndMark::ended - ended_before << " of " << kRounds << " contexts ended";
}

}  // namespace
}  // namespace core::rt
