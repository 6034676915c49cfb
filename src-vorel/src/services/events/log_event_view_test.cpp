/*
 * Fixes the JSON that pages receive for log entries, from one converted entry up to the answer of
 * get_recent_events. The first tests convert single entries, the next ones list a ring directly,
 * and the last go through the dispatcher with a test application. Comparisons are made on whole
 * views or exact text where possible, so a changed field, order or format shows up.
 */
#include "services/events/log_event_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/commands/dispatcher.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"
#include "services/events/events.hpp"
#include "support/app_harness.hpp"

namespace app::events {
namespace {

using namespace std::chrono;
using core::models::LogCategory;
using core::models::LoggedEvent;
using core::models::LogLevel;
using test_support::entry;
using test_support::test_app;
using test_support::TestCall;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
core::time::UtcTime at(std::string_view text) { return *core::time::parse_rfc3339(text); }

std::string dump(const nlohmann::ordered_json& j) { return j.dump(); }

TEST(LogEventView, CarriesEveryFieldAsTextInOrder) {
  // Each odd value exercises one rule: the upper-case id is lowered, "Z" becomes "+00:00", .120
  // keeps its three digits, and the message keeps its outer spaces. The newline is escaped in the
  // JSON, while the check mark stays as plain UTF-8.
  LoggedEvent e{"0F8FAD5B-D9CB-469F-A165-70867728950E", at("2025-03-01T09:15:02.120Z"), LogCategory::Projects,
                LogLevel::Warn, "  line one\nline two ✓ "};
  EXPECT_EQ(dump(LogEventView::from_event(e)),
            "{\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"timestamp\":\"2025-03-01T09:15:02.120+00:00\","
            "\"category\":\"projects\",\"level\":\"warn\",\"message\":\"  line one\\nline two ✓ \"}");
}

TEST(LogEventView, NamesEveryCategoryAndLevelInLowerCase) {
  struct Cat {
    LogCategory c;
    const char* name;
  };
  struct Lvl {
    LogLevel l;
    const char* name;
  };
  // Seven categories times three levels gives 21 combinations, so a name that depended on the
  // other field would be noticed.
  for (auto c : {Cat{LogCategory::Vm, "vm"}, Cat{LogCategory::Usb, "usb"}, Cat{LogCategory::Agent, "agent"},
                 Cat{LogCategory::Ipc, "ipc"}, Cat{LogCategory::Auth, "auth"}, Cat{LogCategory::Projects, "projects"},
                 Cat{LogCategory::Updates, "updates"}})
    for (auto l : {Lvl{LogLevel::Info, "info"}, Lvl{LogLevel::Warn, "warn"}, Lvl{LogLevel::Error, "error"}}) {
      auto e = entry("x");
      e.category = c.c;
      e.level = l.l;
      auto v = LogEventView::from_event(e);
      EXPECT_EQ(v.category, c.name);
      EXPECT_EQ(v.level, l.name);
    }
}

TEST(LogEventView, EphemeralEntriesLookLikeAnyOther) {
  auto kept = entry("VM is slow to answer");
  // Copied rather than built anew, so that id and timestamp agree and the flag is the only
  // difference.
  auto ephemeral = kept;
  ephemeral.ephemeral = true;
  nlohmann::ordered_json j = LogEventView::from_event(ephemeral);
  EXPECT_EQ(j, nlohmann::ordered_json(LogEventView::from_event(kept)));
  // The equality above would also hold if both sides carried an extra key; the list of keys rules
  // that out.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "category", "level", "message"}));
}

std::vector<std::string> messages(const std::vector<LogEventView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.message);
  return out;
}

TEST(RingTailViews, ListsWhatTheRingHoldsOldestFirst) {
  auto ring = core::events_ring::EventsRing::create();
  EXPECT_TRUE(ring_tail_views(*ring).empty());

  ring->push(entry("first"));
  ring->push(entry("second", true));
  ring->push(entry("third"));
  EXPECT_EQ(messages(ring_tail_views(*ring)), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(RingTailViews, FullRingGivesItsWholeCapacityOldestFirst) {
  auto ring = core::events_ring::EventsRing::create();
  // The numbers below rest on this capacity, so a change to it stops the test here.
  ASSERT_EQ(ring->capacity(), 2000u);
  std::vector<LoggedEvent> pushed;
  for (int i = 0; i < 2100; ++i) pushed.push_back(entry(fmt::format("m{}", i)));
  for (const auto& e : pushed) ring->push(e);

  // 2100 pushed into 2000 places drops the oldest 100: position 0 holds m100 and position 1999
  // holds m2099.
  auto views = ring_tail_views(*ring);
  ASSERT_EQ(views.size(), 2000u);
  for (std::size_t i = 0; i < views.size(); ++i)
    ASSERT_EQ(views[i], LogEventView::from_event(pushed[100 + i])) << "position " << i;
}

TEST(GetRecentEvents, AnswersTheRingOldestFirstThroughTheDispatcher) {
  auto app = test_app();
  auto ring = core::events_ring::EventsRing::create();
  // The state shares the test's ring, so entries pushed later are seen by the next call without
  // managing it again.
  app.manage(std::make_shared<EventsAppState>(EventsAppState{ring}));

  TestCall empty("get_recent_events", nlohmann::json::object(), app);
  ASSERT_TRUE(commands::invoke_handler(empty.invocation, commands::CommandTable{events::commands()}));
  auto r = empty.answer();
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "[]");

  // Kept in a variable so that the answer can be compared with the same id and timestamp.
  auto first = entry("first");
  ring->push(first);
  ring->push(entry("second", true));
  TestCall two("get_recent_events", nlohmann::json::object(), app);
  ASSERT_TRUE(commands::invoke_handler(two.invocation, commands::CommandTable{events::commands()}));
  r = two.answer();
  ASSERT_TRUE(r.ok) << r.body;
  // Parsed as ordered_json to match the type that the view converts to.
  auto list = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], nlohmann::ordered_json(LogEventView::from_event(first)));
  EXPECT_EQ(list[1]["message"], "second");
  EXPECT_FALSE(list[1].contains("ephemeral"));
}

TEST(GetRecentEvents, FailsWhenTheRingIsNotManaged) {
  TestCall call("get_recent_events", nlohmann::json::object(), test_app());
  // The command is still found and handled; the missing state shows up in its answer, not here.
  ASSERT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{events::commands()}));
  auto r = call.answer();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body,
            "state not managed for field `state` on command `get_recent_events`. You must call `.manage()` before "
            "using this command");
}

}  // namespace
}  // namespace app::events
