/*
 * Pins the JSON that the pages receive for VM states and logged events, mostly by comparing whole
 * strings, so key order, absent fields and escaping are checked together. Later tests fill an
 * events ring, first through ring_tail_views and then through the get_recent_events command with
 * the ring managed in a test app. The helper entry makes the log entries, and at parses fixed
 * times.
 */
#include "vm/views.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "core/uuid/uuid.hpp"
#include "vm/app_state.hpp"
#include "test_support/app_harness.hpp"

namespace app::vm {
namespace {

using namespace std::chrono;
using core::models::LogCategory;
using core::models::LoggedEvent;
using core::models::LogLevel;
using core::models::VmState;
using test_support::test_app;
using test_support::TestCall;

// Dereferences the parse result unchecked, so pass only valid RFC 3339 literals.
core::time::UtcTime at(std::string_view text) { return *core::time::parse_rfc3339(text); }

std::string dump(const nlohmann::ordered_json& j) { return j.dump(); }

TEST(VmStateView, RendersEveryState) {
  const auto started = at("2025-03-01T09:15:02Z");
  struct Case {
    const char* what;
    VmState state;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"stopped", VmState::Stopped{}, R"({"kind":"stopped","label":"Stopped"})"},
      {"starting", VmState::Starting{}, "{\"kind\":\"starting\",\"label\":\"Starting\u2026\"}"},
      {"running", VmState::Running{4242, started},
       R"({"kind":"running","label":"Running","pid":4242,"started_at":"2025-03-01T09:15:02+00:00"})"},
      {"paused keeps the running pid and start", VmState::Paused{4242, started},
       R"({"kind":"paused","label":"Hibernated","pid":4242,"started_at":"2025-03-01T09:15:02+00:00"})"},
      {"stopping", VmState::Stopping{}, "{\"kind\":\"stopping\",\"label\":\"Stopping\u2026\"}"},
      {"error", VmState::Error{"disk full"},
       "{\"kind\":\"error\",\"label\":\"Error \u2014 disk full\",\"message\":\"disk full\"}"},
      {"error with an empty message keeps the trailing blank", VmState::Error{""},
       "{\"kind\":\"error\",\"label\":\"Error \u2014 \",\"message\":\"\"}"},
      {"error message is not escaped or trimmed", VmState::Error{" a \"b\"\nc "},
       "{\"kind\":\"error\",\"label\":\"Error \u2014  a \\\"b\\\"\\nc \",\"message\":\" a \\\"b\\\"\\nc \"}"},
      {"negative pid and a start with milliseconds", VmState::Running{-1, at("2025-03-01T09:15:02.120Z")},
       R"({"kind":"running","label":"Running","pid":-1,"started_at":"2025-03-01T09:15:02.120+00:00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(VmStateView::from_state(c.state)), c.json) << c.what;
}

TEST(VmStateView, PausedCarriesTheRunningFieldsUnderItsOwnKind) {
  const VmState::Running running{777, at("2026-12-31T23:59:59.000000001Z")};
  auto r = VmStateView::from_state(running);
  auto p = VmStateView::from_state(VmState::Paused{running.pid, running.started_at});
  EXPECT_EQ(p.kind, "paused");
  EXPECT_EQ(p.label, "Hibernated");
  EXPECT_EQ(p.pid, r.pid);
  EXPECT_EQ(p.started_at, r.started_at);
  // One nanosecond is the smallest step, and it must survive with all its leading zeros.
  EXPECT_EQ(p.started_at, "2026-12-31T23:59:59.000000001+00:00");
}

TEST(ViewTimes, NumericOffsetAndShortestExactFraction) {
  const auto base = at("2025-03-01T09:15:02Z");
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // The fraction grows in groups of three digits: 120ms gives .120, 120500us gives .120500 and 5ns
  // gives .000000005. A full second moves 02 to 03 and leaves no fraction.
  for (auto c : {Case{0ns, "2025-03-01T09:15:02+00:00"}, Case{120ms, "2025-03-01T09:15:02.120+00:00"},
                 Case{120500us, "2025-03-01T09:15:02.120500+00:00"},
                 Case{5ns, "2025-03-01T09:15:02.000000005+00:00"}, Case{1s, "2025-03-01T09:15:03+00:00"}})
    EXPECT_EQ(core::time::to_rfc3339_offset(base + c.offset), c.text);
  // A default-constructed time is the Unix epoch.
  EXPECT_EQ(core::time::to_rfc3339_offset(core::time::UtcTime{}), "1970-01-01T00:00:00+00:00");
}

// Each call takes a new id and the current time, so two entries with the same message still
// differ. A test that compares whole views must keep the entry it pushed.
LoggedEvent entry(std::string message, bool ephemeral = false) {
  return LoggedEvent{core::uuid::new_v4(), core::time::now(), LogCategory::Vm, LogLevel::Info, std::move(message),
                     ephemeral};
}

TEST(LogEventView, CarriesEveryFieldAsTextInOrder) {
  // The id goes in with capitals and must come out in lower case, while the message keeps its
  // outer blanks. The line break is escaped in the JSON, but the check mark stays as UTF-8.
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
  // Seven categories times three levels give 21 pairs. The lists are written by hand, so a new
  // enumerator is covered only once it is added here.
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
  // A copy shares the id and the timestamp, so the flag is the only difference between the two
  // entries.
  auto ephemeral = kept;
  ephemeral.ephemeral = true;
  // The conversion to JSON goes through the to_json overload found in the view's namespace.
  nlohmann::ordered_json j = LogEventView::from_event(ephemeral);
  EXPECT_EQ(j, nlohmann::ordered_json(LogEventView::from_event(kept)));
  std::vector<std::string> keys;
  // Walks the object in its stored order, which proves both the sequence of the keys and that none
  // was added for the flag.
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
  // The ephemeral entry must appear in its place between the others, not be filtered out.
  ring->push(entry("second", true));
  ring->push(entry("third"));
  EXPECT_EQ(messages(ring_tail_views(*ring)), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(RingTailViews, FullRingGivesItsWholeCapacityOldestFirst) {
  auto ring = core::events_ring::EventsRing::create();
  ASSERT_EQ(ring->capacity(), 2000u);
  std::vector<LoggedEvent> pushed;
  // Pushing 2100 entries into 2000 places drops the oldest 100. The pushed entries are kept
  // because their ids and times cannot be made again for the comparison.
  for (int i = 0; i < 2100; ++i) pushed.push_back(entry(fmt::format("m{}", i)));
  for (const auto& e : pushed) ring->push(e);

  auto views = ring_tail_views(*ring);
  ASSERT_EQ(views.size(), 2000u);
  // views[0] must match pushed[100] and views[1999] must match pushed[2099]. ASSERT stops at the
  // first mismatch, as one shift would otherwise report up to 2000 failures.
  for (std::size_t i = 0; i < views.size(); ++i)
    ASSERT_EQ(views[i], LogEventView::from_event(pushed[100 + i])) << "position " << i;
}

TEST(GetRecentEvents, AnswersTheRingOldestFirstThroughTheDispatcher) {
  auto app = test_app();
  auto ring = core::events_ring::EventsRing::create();
  // The state shares the ring with the test, so entries pushed later are seen by the next call
  // without managing it again.
  app.manage(std::make_shared<EventsAppState>(EventsAppState{ring}));

  TestCall empty("get_recent_events", nlohmann::json::object(), app);
  // No table is passed, so the command must be found in the dispatcher's default one.
  ASSERT_TRUE(commands::invoke_handler(empty.invocation));
  auto r = empty.answer();
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "[]");

  auto first = entry("first");
  ring->push(first);
  ring->push(entry("second", true));
  TestCall two("get_recent_events", nlohmann::json::object(), app);
  ASSERT_TRUE(commands::invoke_handler(two.invocation));
  r = two.answer();
  ASSERT_TRUE(r.ok) << r.body;
  auto list = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  // Compares the complete object, including id and timestamp, which is why the first entry was
  // kept in a variable.
  EXPECT_EQ(list[0], nlohmann::ordered_json(LogEventView::from_event(first)));
  EXPECT_EQ(list[1]["message"], "second");
  EXPECT_FALSE(list[1].contains("ephemeral"));
}

TEST(GetRecentEvents, FailsWhenTheRingIsNotManaged) {
  TestCall call("get_recent_events", nlohmann::json::object(), test_app());
  // The command is still found and handled; the missing state shows up only in the reply.
  ASSERT_TRUE(commands::invoke_handler(call.invocation));
  auto r = call.answer();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body,
            "state not managed for field `state` on command `get_recent_events`. You must call `.manage()` before "
            "using this command");
}

}  // namespace
}  // namespace app::vm
