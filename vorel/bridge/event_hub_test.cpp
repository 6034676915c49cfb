/*
 * Drives an event hub through the order its callers use: listen or retain, push, then drain, and
 * reads the resulting scripts back as JSON. Every test builds its own hub, so nothing carries over
 * from one to the next. The return values of `push` and `listen` are checked as well as the
 * scripts, because they tell the caller whether a drain has to be scheduled.
 */
#include "vorel/bridge/event_hub.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace vorel {
namespace {

// The JSON array inside a dispatch script.
nlohmann::json events_of(const EventHub::Batch& b) {
  // `find` takes the first opening mark and `rfind` the last closing one, so a payload that
  // contains either text does not move the cut. The 9 is the length of "dispatch(".
  auto open = b.script.find("dispatch(");
  auto close = b.script.rfind(");void 0;");
  return nlohmann::json::parse(b.script.substr(open + 9, close - open - 9));
}

TEST(EventHub, EachListeningWindowGetsOneScriptWithItsEventsInOrder) {
  EventHub hub;
  hub.listen("main", "vm-state-changed", 1);
  hub.listen("main", "event-logged", 2);
  hub.listen("chat", "event-logged", 1);
  EXPECT_TRUE(hub.push("", "vm-state-changed", R"({"kind":"running"})"));
  EXPECT_FALSE(hub.push("", "event-logged", R"({"id":"a"})")) << "a drain is already due";
  // False here says that a drain is pending, not that nobody listens: listeners are looked at when
  // the queue is drained.
  EXPECT_FALSE(hub.push("", "nobody-listens", "1"));
  EXPECT_FALSE(hub.push("", "vm-state-changed", R"({"kind":"stopped"})"));

  auto batches = hub.drain();
  ASSERT_EQ(batches.size(), 2u);
  // The order of the windows among the batches is not part of the contract, so they are found by
  // label.
  const auto& chat = batches[0].label == "chat" ? batches[0] : batches[1];
  const auto& main = batches[0].label == "main" ? batches[0] : batches[1];
  // Four events were pushed; the one without a listener is neither counted nor sent.
  EXPECT_EQ(main.count, 3u);
  EXPECT_EQ(events_of(main), nlohmann::json::parse(R"([["vm-state-changed",{"kind":"running"}],
      ["event-logged",{"id":"a"}],["vm-state-changed",{"kind":"stopped"}]])"));
  EXPECT_EQ(events_of(chat), nlohmann::json::parse(R"([["event-logged",{"id":"a"}]])"));

  // Drained: the next push asks for a new drain, and nothing is left over.
  EXPECT_TRUE(hub.push("", "event-logged", "2"));
  ASSERT_EQ(hub.drain().size(), 2u);
  EXPECT_TRUE(hub.drain().empty());
}

TEST(EventHub, AFloodOfBigEventsComesInModerateScriptsInOrder) {
  EventHub hub;
  hub.listen("main", "chunk", 1);
  hub.listen("chat", "chunk", 1);
  const std::string text(16 * 1024, 'x');
  constexpr int kEvents = 300;  // about 4.7 MiB for each window
  for (int i = 0; i < kEvents; ++i) hub.push("", "chunk", nlohmann::json({{"i", i}, {"text", text}}).dump());

  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, int> scripts;
  for (const auto& b : hub.drain()) {
    // An event is not split between scripts, so one may run past `kBatchBytes` by the event that
    // fills it; the margin is 32 KiB.
    EXPECT_LT(b.script.size(), EventHub::kBatchBytes + 2 * text.size()) << b.label;
    auto events = events_of(b);
    EXPECT_EQ(events.size(), b.count);
    // An event is a [name, payload] pair, so the index sits in element 1.
    for (const auto& e : events) seen[b.label].push_back(e[1]["i"].get<int>());
    ++scripts[b.label];
  }
  std::vector<int> all(kEvents);
  for (int i = 0; i < kEvents; ++i) all[i] = i;
  for (const char* label : {"main", "chat"}) {
    EXPECT_EQ(seen[label], all) << label << ": every event once, in order";
    // The text alone is 4800 KiB and a script stays under 1056 KiB, which takes at least five
    // scripts; four is a loose lower bound.
    EXPECT_GE(scripts[label], 4) << label;
  }
}

TEST(EventHub, ARecycledBufferCarriesNothingIntoTheNextScripts) {
  EventHub hub;
  hub.listen("main", "x", 1);
  hub.push("", "x", R"("first")");
  auto first = hub.drain();
  ASSERT_EQ(first.size(), 1u);
  hub.recycle(std::move(first[0].script));
  hub.recycle(std::string(4 * EventHub::kBatchBytes, 'o'));  // oversized: not kept

  hub.push("", "x", R"("second")");
  auto second = hub.drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(events_of(second[0]), nlohmann::json::parse(R"([["x","second"]])"));
  // The capacity is what gives a reused buffer away: this script is a few bytes long, but in the 4
  // MiB buffer it would still report 4 MiB.
  EXPECT_LT(second[0].script.capacity(), 2 * EventHub::kBatchBytes);
}

TEST(EventHub, ATargetedEventReachesOnlyItsWindow) {
  EventHub hub;
  hub.listen("main", "update-output:r1", 1);
  hub.listen("serial-monitor::_dev_ttyUSB0", "update-output:r1", 1);
  hub.push("main", "update-output:r1", R"("line")");
  // The named window has no listener, so the event is dropped and does not fall back to the
  // windows that do listen.
  hub.push("chat", "update-output:r1", R"("not listening")");
  auto batches = hub.drain();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].label, "main");
  EXPECT_EQ(events_of(batches[0]), nlohmann::json::parse(R"([["update-output:r1","line"]])"));
}

TEST(EventHub, UnlistenAndForgetStopDelivery) {
  EventHub hub;
  hub.listen("main", "tick", 1);
  hub.listen("main", "tick", 2);
  hub.unlisten("main", "tick", 1);
  EXPECT_TRUE(hub.listens("main", "tick")) << "listener 2 remains";
  hub.unlisten("main", "tick", 2);
  EXPECT_FALSE(hub.listens("main", "tick"));
  hub.push("", "tick", "1");
  EXPECT_TRUE(hub.drain().empty());

  hub.listen("chat", "tick", 5);
  // Unlike `unlisten`, this needs no listener ids, which a page that has gone away can no longer
  // supply.
  hub.forget("chat");  // the page reloaded
  hub.push("", "tick", "1");
  EXPECT_TRUE(hub.drain().empty());
}

TEST(EventHub, EventsFromManyThreadsAreAllDeliveredKeepingEachSendersOrder) {
  EventHub hub;
  hub.listen("main", "n", 1);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      // The value encodes its sender: 1203 / 500 = 2, so it is event 203 of thread 2. No order is
      // expected between different senders.
      for (int i = 0; i < kEach; ++i) hub.push("", "n", std::to_string(t * kEach + i));
    });
  // All pushes must have returned before the drain, or later events would miss the one batch
  // checked below.
  for (auto& s : senders) s.join();
  auto batches = hub.drain();
  ASSERT_EQ(batches.size(), 1u);
  auto events = events_of(batches[0]);
  ASSERT_EQ(events.size(), std::size_t(kThreads * kEach));
  // Starts below every value sent, so that thread 0's first event, 0, passes the strict
  // comparison.
  std::vector<int> last(kThreads, -1);
  for (auto& e : events) {
    int v = e[1].get<int>();
    // Strictly greater also rules out doubles; with the total count checked above, every event
    // arrived exactly once.
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
}

// The events of one batch as [name, payload] pairs; empty when `label` got none.
nlohmann::json events_for(const std::vector<EventHub::Batch>& batches, const std::string& label) {
  // Returns the first batch of the window. That is enough for the tiny payloads used here; a flood
  // split over several batches would need them joined.
  for (const auto& b : batches)
    if (b.label == label) return events_of(b);
  return nlohmann::json::array();
}

TEST(EventHubRetained, ALateListenerGetsTheHistoryOnceInOrderThenWhatIsQueued) {
  EventHub hub;
  hub.retain("update-output:1", 10);
  hub.retain("update-exit:1", 1);
  hub.listen("main", "updates-snapshot", 1);
  hub.push("", "update-output:1", R"("a")");
  hub.push("", "update-output:1", R"("b")");
  hub.push("", "updates-snapshot", "1");
  hub.drain();  // nobody listens to the run yet: recorded, not delivered
  hub.push("", "update-exit:1", R"({"code":0})");
  hub.push("", "update-output:1", R"("after")");
  hub.drain();

  // The page listens to the exit first, then the output; one event is still
  // queued when it does.
  EXPECT_TRUE(hub.listen("main", "update-exit:1", 7)) << "a drain must be scheduled for the history";
  // This name has a history too, but the `listen` before it already asked for the drain that will
  // bring both.
  EXPECT_FALSE(hub.listen("main", "update-output:1", 8)) << "the drain is already due";
  EXPECT_FALSE(hub.push("", "update-output:1", R"("queued")"));
  // "a" and "b" come before the exit although the page listened to the exit first: dispatch order
  // decides, not listening order. The queued event must appear once, though this same drain also
  // records it.
  EXPECT_EQ(events_for(hub.drain(), "main"), nlohmann::json::parse(R"([
      ["update-output:1","a"],["update-output:1","b"],["update-exit:1",{"code":0}],
      ["update-output:1","after"],["update-output:1","queued"]])"))
      << "the history in dispatch order across names, then the queue";

  // Handed over once: a second listener in the same window, and later
  // drains, get nothing again.
  EXPECT_FALSE(hub.listen("main", "update-output:1", 9));
  EXPECT_TRUE(hub.drain().empty());

  // Another window (or the same page reloaded) gets the history again.
  hub.listen("chat", "update-output:1", 1);
  // The history now ends with "queued", recorded by the drain that delivered it to the other
  // window.
  EXPECT_EQ(events_for(hub.drain(), "chat"), nlohmann::json::parse(R"([
      ["update-output:1","a"],["update-output:1","b"],["update-output:1","after"],["update-output:1","queued"]])"));
}

TEST(EventHubRetained, HistoriesAreCappedReleasedAndOnlyForRetainedBroadcasts) {
  EventHub hub;
  hub.retain("n", 3);
  // Each payload below is 8 bytes with its quotes; two make 16, over the cap of 10, so the first
  // is dropped and 8 bytes stay.
  hub.retain("big", 100, 10);
  for (int i = 0; i < 6; ++i) hub.push("", "n", std::to_string(i));
  hub.push("main", "n", "99");  // for one window only: not kept for others
  hub.push("", "other", "1");   // not retained
  hub.push("", "big", R"("123456")");
  hub.push("", "big", R"("abcdef")");
  // Events enter the history when they are drained. Without this call they would still be queued
  // and reach the late listener as ordinary events, and the caps would go untested.
  hub.drain();

  struct Case {
    const char* name;
    const char* history;
  } cases[] = {
      {"n", R"([["n",3],["n",4],["n",5]])"},    // the latest three
      {"big", R"([["big","abcdef"]])"},         // the bytes cap drops the oldest
      {"other", "[]"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's listener, so that the window starts over like a freshly loaded
    // page.
    hub.forget("late");
    hub.listen("late", c.name, 1);
    EXPECT_EQ(events_for(hub.drain(), "late"), nlohmann::json::parse(c.history)) << c.name;
  }

  // Released: no history for a later listener, and no more recording.
  hub.release("n");
  hub.push("", "n", "6");
  hub.drain();
  hub.forget("late");
  // The drain above left none pending, so false can only mean that the window is owed no history.
  EXPECT_FALSE(hub.listen("late", "n", 1));
  EXPECT_TRUE(hub.drain().empty());

  // A listener gone before the drain is owed nothing.
  hub.retain("m", 5);
  hub.push("", "m", "1");
  hub.drain();
  EXPECT_TRUE(hub.listen("w", "m", 1));
  // The drain that `listen` asked for still runs; it has to find the debt cancelled.
  hub.unlisten("w", "m", 1);
  EXPECT_TRUE(hub.drain().empty());
}

TEST(EventName, LettersDigitsAndFewMarksOnly) {
  EXPECT_TRUE(is_valid_event_name("vm-state-changed"));
  EXPECT_TRUE(is_valid_event_name("update-output:3f2a_b/c"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("with space"));
  EXPECT_FALSE(is_valid_event_name("quote\"d"));
  // The first letter is two bytes in UTF-8, both outside ASCII.
  EXPECT_FALSE(is_valid_event_name("ümlaut"));
}

}  // namespace
}  // namespace vorel
