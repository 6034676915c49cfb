#include "vorel/bridge/event_hub.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vorel {
namespace {

// The JSON array inside a dispatch script.
nlohmann::json events_of(const EventHub::Batch& b) {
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
  EXPECT_FALSE(hub.push("", "nobody-listens", "1"));
  EXPECT_FALSE(hub.push("", "vm-state-changed", R"({"kind":"stopped"})"));

  auto batches = hub.drain();
  ASSERT_EQ(batches.size(), 2u);
  const auto& chat = batches[0].label == "chat" ? batches[0] : batches[1];
  const auto& main = batches[0].label == "main" ? batches[0] : batches[1];
  EXPECT_EQ(main.count, 3u);
  EXPECT_EQ(events_of(main), nlohmann::json::parse(R"([["vm-state-changed",{"kind":"running"}],
      ["event-logged",{"id":"a"}],["vm-state-changed",{"kind":"stopped"}]])"));
  EXPECT_EQ(events_of(chat), nlohmann::json::parse(R"([["event-logged",{"id":"a"}]])"));

  // Drained: the next push asks for a new drain, and nothing is left over.
  EXPECT_TRUE(hub.push("", "event-logged", "2"));
  ASSERT_EQ(hub.drain().size(), 2u);
  EXPECT_TRUE(hub.drain().empty());
}

TEST(EventHub, ATargetedEventReachesOnlyItsWindow) {
  EventHub hub;
  hub.listen("main", "update-output:r1", 1);
  hub.listen("serial-monitor::_dev_ttyUSB0", "update-output:r1", 1);
  hub.push("main", "update-output:r1", R"("line")");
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
      for (int i = 0; i < kEach; ++i) hub.push("", "n", std::to_string(t * kEach + i));
    });
  for (auto& s : senders) s.join();
  auto batches = hub.drain();
  ASSERT_EQ(batches.size(), 1u);
  auto events = events_of(batches[0]);
  ASSERT_EQ(events.size(), std::size_t(kThreads * kEach));
  std::vector<int> last(kThreads, -1);
  for (auto& e : events) {
    int v = e[1].get<int>();
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
}

TEST(EventName, LettersDigitsAndFewMarksOnly) {
  EXPECT_TRUE(is_valid_event_name("vm-state-changed"));
  EXPECT_TRUE(is_valid_event_name("update-output:3f2a_b/c"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("with space"));
  EXPECT_FALSE(is_valid_event_name("quote\"d"));
  EXPECT_FALSE(is_valid_event_name("ümlaut"));
}

}  // namespace
}  // namespace vorel
