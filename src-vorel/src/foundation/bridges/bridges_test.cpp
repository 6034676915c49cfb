/*
 * Drives the log-to-ring bridge on a manually run stage, so the test decides when it falls behind,
 * and checks that what survives arrives whole and in order, and that the bridge ends with its
 * channel.
 */
#include "foundation/bridges/bridges.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/uuid/uuid.hpp"
#include "support/app_harness.hpp"
#include "support/rt_test.hpp"

namespace app::bridges {
namespace {

using core::models::LogCategory;
using core::models::LoggedEvent;
using core::models::LogLevel;
using core::rt::Broadcast;
using test_support::flag_when_done;
using test_support::Stage;

using test_support::entry;
using test_support::range;

TEST(ForwardVmLogToRing, PushesEveryEntryUnchangedAndInOrderAcrossALag) {
  auto tx = Broadcast<LoggedEvent>::channel(4);
  auto ring = core::events_ring::EventsRing::create();
  auto ring_rx = ring->subscribe();
  Stage stage;
  bool done = false;
  stage.start(flag_when_done(forward_vm_log_to_ring(tx.subscribe(), ring), &done));
  stage.settle();

  std::vector<LoggedEvent> sent;
  for (int i = 0; i < 10; ++i) {
    auto e = entry(fmt::format("l{}", i), i % 2 == 1);
    e.level = i % 3 == 0 ? LogLevel::Error : LogLevel::Warn;
    sent.push_back(e);
    // The stage does not run during this loop, so all ten pile up in a channel of four: l0 to l5
    // are lost, l6 to l9 remain.
    tx.send(e);
  }
  // The bridge lags by 6 and takes the newest 4.
  ASSERT_TRUE(stage.run_until([&] { return ring->tail(100).size() >= 4; }));
  for (int i = 10; i < 12; ++i) {
    sent.push_back(entry(fmt::format("l{}", i)));
    tx.send(sent.back());
  }
  ASSERT_TRUE(stage.run_until([&] { return ring->tail(100).size() >= 6; }));
  stage.settle();
  // Falling behind must not end the bridge; it may finish only once the channel is closed, which
  // happens next.
  EXPECT_FALSE(done);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(stage.run_until([&] { return done; }));

  auto held = ring->tail(100);  // newest first
  ASSERT_EQ(held.size(), 6u);
  for (std::size_t k = 0; k < held.size(); ++k) {
    // The ring is read newest first, so k = 0 pairs with sent[11], which is l11, and k = 5 with
    // sent[6], which is l6.
    const auto& want = sent[11 - k];
    const auto& got = held[k];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.timestamp, want.timestamp);
    EXPECT_EQ(got.category, want.category);
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.ephemeral, want.ephemeral);
  }
  // The ring passed them on in the same order.
  std::vector<std::string> passed;
  while (auto r = ring_rx.try_recv())
    if (auto* e = std::get_if<LoggedEvent>(&*r)) passed.push_back(e->message);
  EXPECT_EQ(passed, range("l", 6, 12));
}

}  // namespace
}  // namespace app::bridges
