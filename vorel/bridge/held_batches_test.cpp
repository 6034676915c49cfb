/*
 * Checks when held batches fall due and in what order they come out. Times are passed in as
 * offsets from a fixed start, so the tests compute their deadlines exactly and never sleep.
 */
#include "vorel/bridge/held_batches.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorel {
namespace {

using Clock = HeldBatches::Clock;
using std::chrono::milliseconds;

EventHub::Batch batch(std::string label, std::string script) {
  EventHub::Batch b;
  b.label = std::move(label);
  b.script = std::move(script);
  b.count = 1;
  return b;
}

// Joins label and script, so that one comparison covers both the window and the order.
std::vector<std::string> scripts(const std::vector<EventHub::Batch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(b.label + ":" + b.script);
  return out;
}

TEST(HeldBatches, WhatIsHeldIsDueOnceTheShownWindowsAreQuietOrItHasWaitedLongEnough) {
  const auto t0 = Clock::now();
  struct Case {
    const char* what;
    bool shown_before;             // a shown window took a batch before the hold
    std::vector<int> shown_busy;   // ms after the hold
    int now;                       // ms after the hold
    bool due;
  };
  const int quiet = static_cast<int>(HeldBatches::kQuiet.count());
  const int max_wait = static_cast<int>(HeldBatches::kMaxWait.count());
  const Case cases[] = {
      {"no shown window has taken events", false, {}, 0, true},
      {"the shown window was quiet long before", true, {}, 0, true},
      {"the shown window is busy", false, {0}, quiet - 1, false},
      {"the shown window has been quiet long enough", false, {0}, quiet, true},
      {"each shown batch starts the quiet time again", false, {0, 60, 120}, 120 + quiet - 1, false},
      {"...and it ends", false, {0, 60, 120}, 120 + quiet, true},
      {"a shown window that never pauses waits no longer than the longest wait", false,
       {0, 90, 180, 270, 360, 450, 540, 630, 720, 810, 900, 990}, max_wait, true},
      {"...and not before", false, {0, 90, 180, 270, 360, 450, 540, 630, 720, 810, 900, 990}, max_wait - 1, false},
  };
  for (const auto& c : cases) {
    HeldBatches held;
    // One second before the hold: the quiet time ended long ago, so the batch is due at the moment
    // it was held.
    if (c.shown_before) held.shown_busy(t0 - milliseconds(10 * quiet));
    held.hold(batch("chat", "a"), t0);
    // Each call replaces the last busy time. After 0, 60 and 120 ms the batch is due at 120 + 100
    // = 220 ms; after 990 ms it would be 1090, but the longest wait caps it at 1000.
    for (int at : c.shown_busy) held.shown_busy(t0 + milliseconds(at));
    const auto now = t0 + milliseconds(c.now);
    ASSERT_TRUE(held.due()) << c.what;
    // Must come before `take_due`, which empties the store and with it the due time.
    EXPECT_EQ(*held.due() <= now, c.due) << c.what;
    EXPECT_EQ(held.take_due(now).size(), c.due ? 1u : 0u) << c.what;
  }
  HeldBatches none;
  EXPECT_FALSE(none.due());
  EXPECT_TRUE(none.take_due(t0 + milliseconds(max_wait)).empty());
}

TEST(HeldBatches, MoreThanTheCapGoesOutAtOnce) {
  const auto t0 = Clock::now();
  HeldBatches held;
  // Without a busy window everything is due at once, and the cap would prove nothing.
  held.shown_busy(t0);
  // Four of these, 8 MiB each, add up to exactly the 32 MiB cap, which the strict comparison in
  // `due` still allows.
  const std::string big(HeldBatches::kMaxBytes / 4, 'x');
  for (int i = 0; i < 4; ++i) held.hold(batch("chat", big), t0);
  EXPECT_TRUE(held.take_due(t0).empty()) << "at the cap, not over it";
  held.hold(batch("chat", "one more"), t0);
  EXPECT_EQ(held.take_due(t0).size(), 5u);
  EXPECT_EQ(held.bytes(), 0u);
  EXPECT_FALSE(held.due());
}

TEST(HeldBatches, EachWindowKeepsItsOrderAndAShownWindowTakesOnlyItsOwn) {
  const auto t0 = Clock::now();
  HeldBatches held;
  held.shown_busy(t0);
  held.hold(batch("chat", "1"), t0);
  held.hold(batch("log", "1"), t0);
  held.hold(batch("chat", "2"), t0 + milliseconds(1));
  held.hold(batch("log", "2"), t0 + milliseconds(2));
  held.hold(batch("chat", "3"), t0 + milliseconds(3));
  // Scripts count, labels do not: five scripts of one character.
  EXPECT_EQ(held.bytes(), 5u);

  EXPECT_EQ(scripts(held.take("chat")), (std::vector<std::string>{"chat:1", "chat:2", "chat:3"}));
  EXPECT_TRUE(held.take("chat").empty());
  EXPECT_EQ(held.bytes(), 2u);
  held.hold(batch("other", "1"), t0 + milliseconds(4));
  held.forget("other");

  const auto all = held.take_due(t0 + HeldBatches::kMaxWait);
  EXPECT_EQ(scripts(all), (std::vector<std::string>{"log:1", "log:2"}));
  EXPECT_EQ(held.bytes(), 0u);
}

TEST(HeldBatches, TheLongestWaitCountsFromTheOldestBatchStillHeld) {
  const auto t0 = Clock::now();
  HeldBatches held;
  held.shown_busy(t0);
  held.hold(batch("chat", "old"), t0);
  held.hold(batch("log", "new"), t0 + milliseconds(500));
  // The shown window keeps busy: only the longest wait can end the hold.
  for (int at = 0; at <= 2000; at += 50) held.shown_busy(t0 + milliseconds(at));
  // The last busy mark alone would put this at 2100 ms.
  EXPECT_EQ(*held.due(), t0 + HeldBatches::kMaxWait);
  (void)held.take("chat");
  // Taking the older batch leaves the one held at 500 ms in front, so the deadline moves to 1500
  // ms.
  EXPECT_EQ(*held.due(), t0 + milliseconds(500) + HeldBatches::kMaxWait);
}

}  // namespace
}  // namespace vorel
