/*
 * Tests the forwarding tasks on a stage that runs them only when told to, so a test can publish
 * more than a channel holds before the bridge gets a turn. Each test starts a bridge wrapped in
 * `flag_when_done`, publishes entries, lets the stage run and compares what arrived. Closing the
 * channel by destroying its sender is what ends a bridge, and `done` tells that end apart from a
 * bridge that is merely waiting.
 */
#include "bridges/bridges.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/uuid/uuid.hpp"
#include "support/rt_test.hpp"
#include "vm/views.hpp"

namespace app::bridges {
namespace {

using core::models::LogCategory;
using core::models::LoggedEvent;
using core::models::LogLevel;
using core::rt::Broadcast;
using test_support::Stage;

// Every entry gets its own id and time, so comparing those fields later proves that the entry
// itself was passed on and not rebuilt.
LoggedEvent entry(std::string message, bool ephemeral = false) {
  return LoggedEvent{core::uuid::new_v4(), core::time::now(), LogCategory::Vm, LogLevel::Info, std::move(message),
                     ephemeral};
}

// What a bridge emitted, in order. Staged tasks run on the test thread only.
struct Emitted {
  std::vector<std::string> names;
  std::vector<nlohmann::ordered_json> payloads;

  // The callback keeps a pointer to this object, which must therefore stay in place and outlive
  // the task using it.
  Emit emit() {
    return [this](std::string_view name, const nlohmann::ordered_json& payload) {
      names.emplace_back(name);
      payloads.push_back(payload);
    };
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p.at("message").get<std::string>());
    return out;
  }
};

// The end is exclusive: `range("m", 44, 300)` gives m44 to m299, which is 256 names.
std::vector<std::string> range(const char* prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// Runs `task` on the stage and raises `done` when it has returned.
core::rt::Task<void> flag_when_done(core::rt::Task<void> task, bool* done) {
  // The flag is raised only after a normal return; an exception out of the task skips it.
  co_await std::move(task);
  *done = true;
}

TEST(ForwardLoggedEvents, BurstBeyondTheRingsBufferSkipsTheOldestThenGoesOnUntilClosed) {
  auto ring = core::events_ring::EventsRing::create();
  Emitted out;
  Stage stage;
  bool done = false;
  // The subscription is made while this argument is evaluated, so nothing pushed afterwards can be
  // missed, even before the task first runs.
  stage.start(flag_when_done(forward_logged_events(out.emit(), ring->subscribe()), &done));
  stage.settle();

  // 300 entries while the bridge cannot run: the broadcast keeps the newest
  // 256, the ring keeps them all.
  std::vector<LoggedEvent> burst;
  // Every seventh entry is ephemeral, so both kinds go through the comparison of views below.
  for (int i = 0; i < 300; ++i) burst.push_back(entry(fmt::format("m{}", i), i % 7 == 0));
  for (const auto& e : burst) ring->push(e);
  // Of 300 entries the oldest 300 - 256 = 44 are lost, so the first one emitted is m44.
  ASSERT_TRUE(stage.run_until([&] { return out.names.size() >= 256; }));
  // Settling after the count is reached would bring out any surplus emission before the exact
  // comparison.
  stage.settle();
  EXPECT_EQ(out.messages(), range("m", 44, 300));
  for (std::size_t i = 0; i < out.payloads.size(); ++i)
    ASSERT_EQ(out.payloads[i], nlohmann::ordered_json(vm::LogEventView::from_event(burst[44 + i]))) << i;
  EXPECT_EQ(vm::ring_tail_views(*ring).size(), 300u);

  // The bridge must take up new entries after a lag, which makes 257 emissions in all.
  ring->push(entry("after the lag"));
  ASSERT_TRUE(stage.run_until([&] { return out.names.size() >= 257; }));
  stage.settle();
  EXPECT_EQ(out.messages().back(), "after the lag");
  EXPECT_EQ(out.names, std::vector<std::string>(257, "event-logged"));
  // Falling behind must not be mistaken for the channel closing.
  EXPECT_FALSE(done);

  ring.reset();  // the only sender goes
  EXPECT_TRUE(stage.run_until([&] { return done; }));
}

TEST(ForwardLoggedEvents, AFailedEmitDoesNotStopTheBridge) {
  auto tx = Broadcast<LoggedEvent>::channel(16);
  std::vector<std::string> delivered;
  // Fails for the middle entry only, so "c" arriving shows that the bridge went on after the
  // exception.
  Emit flaky = [&delivered](std::string_view, const nlohmann::ordered_json& payload) {
    auto message = payload.at("message").get<std::string>();
    if (message == "b") throw std::runtime_error("no page loaded");
    delivered.push_back(message);
  };
  Stage stage;
  bool done = false;
  stage.start(flag_when_done(forward_logged_events(flaky, tx.subscribe()), &done));
  // The stage has not run yet, so all three wait in the channel; its capacity of 16 means none is
  // lost.
  for (const char* m : {"a", "b", "c"}) tx.send(entry(m));
  { auto gone = std::move(tx); }
  // The sender is already gone here, yet the queued entries must be delivered before the bridge
  // ends.
  ASSERT_TRUE(stage.run_until([&] { return done; }));
  EXPECT_EQ(delivered, (std::vector<std::string>{"a", "c"}));
}

TEST(ForwardVmLogToRing, PushesEveryEntryUnchangedAndInOrderAcrossALag) {
  auto tx = Broadcast<LoggedEvent>::channel(4);
  auto ring = core::events_ring::EventsRing::create();
  // Subscribed before the bridge starts, so this receiver sees each entry the bridge pushes.
  auto ring_rx = ring->subscribe();
  Stage stage;
  bool done = false;
  stage.start(flag_when_done(forward_vm_log_to_ring(tx.subscribe(), ring), &done));
  stage.settle();

  std::vector<LoggedEvent> sent;
  // Ten entries into a channel of four: l0 to l5 are lost and l6 to l9 remain. Flag and level vary
  // by index so that a changed field would be noticed.
  for (int i = 0; i < 10; ++i) {
    auto e = entry(fmt::format("l{}", i), i % 2 == 1);
    e.level = i % 3 == 0 ? LogLevel::Error : LogLevel::Warn;
    // Lost entries are kept here too, so an entry's index in `sent` matches the number in its
    // message.
    sent.push_back(e);
    tx.send(e);
  }
  // The bridge lags by 6 and takes the newest 4.
  ASSERT_TRUE(stage.run_until([&] { return ring->tail(100).size() >= 4; }));
  for (int i = 10; i < 12; ++i) {
    sent.push_back(entry(fmt::format("l{}", i)));
    tx.send(sent.back());
  }
  // Four entries from the burst and the two new ones make six.
  ASSERT_TRUE(stage.run_until([&] { return ring->tail(100).size() >= 6; }));
  stage.settle();
  EXPECT_FALSE(done);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(stage.run_until([&] { return done; }));

  auto held = ring->tail(100);  // newest first
  ASSERT_EQ(held.size(), 6u);
  for (std::size_t k = 0; k < held.size(); ++k) {
    // The tail runs backwards: k = 0 is compared with l11 and k = 5 with l6, the oldest that
    // survived.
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
  // A received item can be something other than an entry, so only the `LoggedEvent` alternative is
  // collected.
  while (auto r = ring_rx.try_recv())
    if (auto* e = std::get_if<LoggedEvent>(&*r)) passed.push_back(e->message);
  EXPECT_EQ(passed, range("l", 6, 12));
}

}  // namespace
}  // namespace app::bridges
