/*
 * Runs the "event-logged" forwarder on a test stage against a real ring and against a bare
 * broadcast channel. Together the tests show that neither falling behind nor a failing emit ends
 * it, and that losing the sender does.
 */
#include "services/events/events.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/uuid/uuid.hpp"
#include "services/events/log_event_view.hpp"
#include "support/app_harness.hpp"
#include "support/rt_test.hpp"

namespace app::events {
namespace {

using bridges::Emit;
using core::models::LogCategory;
using core::models::LoggedEvent;
using core::models::LogLevel;
using core::rt::Broadcast;
using test_support::flag_when_done;
using test_support::Stage;
using Emitted = test_support::StagedEmits;

using test_support::entry;
using test_support::range;

TEST(ForwardLoggedEvents, BurstBeyondTheRingsBufferSkipsTheOldestThenGoesOnUntilClosed) {
  auto ring = core::events_ring::EventsRing::create();
  Emitted out;
  Stage stage;
  bool done = false;
  stage.start(flag_when_done(forward_logged_events(out.emit(), ring->subscribe()), &done));
  // Lets the forwarder start and wait for its first entry before the burst begins.
  stage.settle();

  // 300 entries while the bridge cannot run: the broadcast keeps the newest
  // 256, the ring keeps them all.
  std::vector<LoggedEvent> burst;
  for (int i = 0; i < 300; ++i) burst.push_back(entry(fmt::format("m{}", i), i % 7 == 0));
  for (const auto& e : burst) ring->push(e);
  ASSERT_TRUE(stage.run_until([&] { return out.names.size() >= 256; }));
  stage.settle();
  // 300 pushed less 256 kept means 44 lost, so the first message to arrive is m44 and the last
  // m299.
  EXPECT_EQ(out.messages(), range("m", 44, 300));
  for (std::size_t i = 0; i < out.payloads.size(); ++i)
    ASSERT_EQ(out.payloads[i], nlohmann::ordered_json(LogEventView::from_event(burst[44 + i]))) << i;
  // The ring's own store is separate from the broadcast buffer, so the lag costs it nothing.
  EXPECT_EQ(ring_tail_views(*ring).size(), 300u);

  ring->push(entry("after the lag"));
  ASSERT_TRUE(stage.run_until([&] { return out.names.size() >= 257; }));
  stage.settle();
  EXPECT_EQ(out.messages().back(), "after the lag");
  EXPECT_EQ(out.names, std::vector<std::string>(257, "event-logged"));
  // An empty but open channel must leave the forwarder waiting, not finished.
  EXPECT_FALSE(done);

  ring.reset();  // the only sender goes
  EXPECT_TRUE(stage.run_until([&] { return done; }));
}

TEST(ForwardLoggedEvents, AFailedEmitDoesNotStopTheBridge) {
  auto tx = Broadcast<LoggedEvent>::channel(16);
  std::vector<std::string> delivered;
  // Throws for "b" only, so "c" arriving later proves that the loop survived the exception.
  Emit flaky = [&delivered](std::string_view, const nlohmann::ordered_json& payload) {
    auto message = payload.at("message").get<std::string>();
    if (message == "b") throw std::runtime_error("no page loaded");
    delivered.push_back(message);
  };
  Stage stage;
  bool done = false;
  stage.start(flag_when_done(forward_logged_events(flaky, tx.subscribe()), &done));
  // Three entries fit in the channel's 16 places, so a missing message can't be due to lag. The
  // sender is then destroyed, and the forwarder must still drain what is buffered before it sees
  // the close.
  for (const char* m : {"a", "b", "c"}) tx.send(entry(m));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(stage.run_until([&] { return done; }));
  EXPECT_EQ(delivered, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace app::events
