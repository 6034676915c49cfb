// notify_chat against a real chat channel, recent_events against a real
// EventsRing, and the follow-up tools with the list they keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/tools/mcp/test_support/vm_chat_fixture.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::mcp {
namespace {

using models::LogCategory;
using models::LogLevel;
using testing::ToolFixture;
using ChatTools = ToolFixture;
using EventTools = ToolFixture;
using Followup = ToolFixture;
using namespace std::chrono_literals;

// Each row checks both the answer and the notice that reached the channel. `level` matches only
// the exact names error and success; "Error", "warn" and the number 2 all become info without
// failing the call. Only a `message` that is not text is refused, and then nothing is posted.
TEST_F(ChatTools, NotifyChatPostsOneNoticeWithTheMappedLevel) {
  struct Case {
    const char* name;
    Json args;
    std::string want;                  // outcome()
    std::optional<std::string> notice;  // the notice without its id and time, compact JSON
  };
  const Case cases[] = {
      {"all three", Json{{"message", "Build done"}, {"level", "success"}, {"kind", "build"}}, R"({"ok":true})",
       R"({"kind":"build","level":"success","message":"Build done"})"},
      {"error", Json{{"message", "m"}, {"level", "error"}}, R"({"ok":true})",
       R"({"kind":null,"level":"error","message":"m"})"},
      {"level in capitals", Json{{"message", "m"}, {"level", "Error"}}, R"({"ok":true})",
       R"({"kind":null,"level":"info","message":"m"})"},
      {"warn is no chat level", Json{{"message", "m"}, {"level", "warn"}}, R"({"ok":true})",
       R"({"kind":null,"level":"info","message":"m"})"},
      {"level not text", Json{{"message", "m"}, {"level", 2}}, R"({"ok":true})",
       R"({"kind":null,"level":"info","message":"m"})"},
      {"kind not text", Json{{"message", "m"}, {"kind", 7}}, R"({"ok":true})",
       R"({"kind":null,"level":"info","message":"m"})"},
      {"empty message", Json{{"message", ""}}, R"({"ok":true})", R"({"kind":null,"level":"info","message":""})"},
      {"message as sent", Json{{"message", "  two\nlines "}}, R"({"ok":true})",
       R"({"kind":null,"level":"info","message":"  two\nlines "})"},
      {"message not text", Json{{"message", 5}, {"level", "error"}}, "error -32602: notify_chat requires `message`",
       std::nullopt},
      {"message absent", Json::object(), "error -32602: notify_chat requires `message`", std::nullopt},
      {"arguments null", Json(), "error -32602: notify_chat requires `message`", std::nullopt},
  };
  // Gathered over all posting rows, so that uniqueness is tested between calls.
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two clock readings bracket the call, so the notice's own time can be checked without a
    // fixed clock.
    const auto before = time::now();
    EXPECT_EQ(outcome(call(tool_notify_chat, c.args)), c.want);
    const auto after = time::now();
    const auto sent = sent_notices();
    // The count is per row and not a running total, so sent_notices() has to hand over only what
    // arrived since the previous row. ASSERT ends the test on a mismatch, because the lines below
    // index sent[0].
    ASSERT_EQ(sent.size(), c.notice ? 1u : 0u);
    if (!c.notice) continue;
    EXPECT_GE(sent[0].timestamp, before);
    EXPECT_LE(sent[0].timestamp, after);
    EXPECT_EQ(sent[0].id.size(), 36u);
    // In the 8-4-4-4-12 layout the third group starts at index 8+1+4+1 = 14, and its first digit
    // is the version.
    EXPECT_EQ(sent[0].id[14], '4') << sent[0].id << " is a version-4 UUID";
    ids.push_back(sent[0].id);
    Json notice(sent[0]);
    // The id and time differ on every run, so both go before the text comparison.
    notice.erase("id");
    notice.erase("timestamp");
    EXPECT_EQ(compact(notice), *c.notice);
  }
  // Sorting puts equal ids side by side, which is what adjacent_find needs to find a duplicate.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "each notice has its own id";
  EXPECT_TRUE(deps_.events->tail(10).empty()) << "notify_chat writes no event-log entry";
}

TEST_F(ChatTools, NotifyChatWithoutReceiversStillSucceeds) {
  // With the receiver gone nobody can take the notice. The tool does not look at what send()
  // returns, so the answer stays ok.
  chat_rx_.reset();
  EXPECT_EQ(outcome(call(tool_notify_chat, Json{{"message", "nobody listens"}})), R"({"ok":true})");
}

TEST_F(EventTools, RecentEventsReadsTheNewestUpToTheLimit) {
  // 240 entries exceed both the default of 30 and the maximum of 200, so each cut is visible. With
  // N entries returned the oldest is e(240-N): 30 gives e210, 200 gives e40.
  for (int i = 0; i < 240; ++i) deps_.events->emit(LogCategory::Vm, LogLevel::Info, fmt::format("e{}", i));
  struct Case {
    const char* name;
    Json args;
    std::size_t count;
    const char* newest;
    const char* oldest;
  };
  // Whole numbers outside the range are clamped, 500 to 200 and 0 to 1. Values that are not a
  // non-negative whole number, such as -5, 2.5 or "10", fall back to the default of 30 instead.
  const Case cases[] = {
      {"no arguments", Json::object(), 30, "e239", "e210"},
      {"arguments not an object", Json("limit"), 30, "e239", "e210"},
      {"within the range", Json{{"limit", 5}}, 5, "e239", "e235"},
      {"at the maximum", Json{{"limit", 200}}, 200, "e239", "e40"},
      {"above the maximum", Json{{"limit", 500}}, 200, "e239", "e40"},
      {"zero reads one", Json{{"limit", 0}}, 1, "e239", "e239"},
      {"negative", Json{{"limit", -5}}, 30, "e239", "e210"},
      {"a fraction", Json{{"limit", 2.5}}, 30, "e239", "e210"},
      {"text", Json{{"limit", "10"}}, 30, "e239", "e210"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = value_of(call(tool_recent_events, c.args)).at("events");
    // Must stop the test on a mismatch, since front() and back() below need a non-empty array.
    ASSERT_EQ(events.size(), c.count);
    EXPECT_EQ(events.front().value("message", ""), c.newest);
    EXPECT_EQ(events.back().value("message", ""), c.oldest);
  }
}

// `category` selects one name while `level` sets a lower bound. A value that exact_name() does not
// know turns that filter off and raises no error, so "USB" with warn still returns warnings and
// errors of every category.
TEST_F(EventTools, RecentEventsFiltersByExactCategoryNameAndMinimumLevel) {
  struct Entry {
    LogCategory category;
    LogLevel level;
    const char* message;
  };
  // The order of emission matters, because the expected lists run from g back to a. Usb holds b,
  // c, d and g; a minimum of warn drops the info entries b and g and leaves d, c. With a limit of
  // 2 the usb answer is g, d although f and e lie between them, so the limit applies after the
  // filters.
  for (const auto& e : {Entry{LogCategory::Vm, LogLevel::Info, "a"}, Entry{LogCategory::Usb, LogLevel::Info, "b"},
                        Entry{LogCategory::Usb, LogLevel::Warn, "c"}, Entry{LogCategory::Usb, LogLevel::Error, "d"},
                        Entry{LogCategory::Agent, LogLevel::Error, "e"}, Entry{LogCategory::Updates, LogLevel::Warn, "f"},
                        Entry{LogCategory::Usb, LogLevel::Info, "g"}})
    deps_.events->emit(e.category, e.level, e.message);

  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> messages;  // newest first
  };
  const Case cases[] = {
      {"usb at warn or above", Json{{"category", "usb"}, {"level", "warn"}}, {"d", "c"}},
      {"usb, any level", Json{{"category", "usb"}}, {"g", "d", "c", "b"}},
      {"usb, unknown level: no level filter", Json{{"category", "usb"}, {"level", "Warn"}}, {"g", "d", "c", "b"}},
      {"updates", Json{{"category", "updates"}}, {"f"}},
      {"errors only", Json{{"level", "error"}}, {"e", "d"}},
      {"category in capitals: no category filter", Json{{"category", "USB"}, {"level", "warn"}}, {"f", "e", "d", "c"}},
      {"devices is no category", Json{{"category", "devices"}}, {"g", "f", "e", "d", "c", "b", "a"}},
      {"filters of another type", Json{{"category", 1}, {"level", true}}, {"g", "f", "e", "d", "c", "b", "a"}},
      {"limit counts kept entries", Json{{"category", "usb"}, {"limit", 2}}, {"g", "d"}},
      {"nothing matches", Json{{"category", "auth"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = value_of(call(tool_recent_events, c.args));
    std::vector<std::string> got;
    for (const auto& e : answer.at("events")) got.push_back(e.value("message", ""));
    // Compares the order as well as the selection.
    EXPECT_EQ(got, c.messages);
  }
}

TEST_F(EventTools, RecentEventsWritesEachEntryInItsSharedForm) {
  EXPECT_EQ(outcome(call(tool_recent_events, Json::object())), R"({"events":[]})") << "an empty ring";

  // Both entries share this time, so "second" coming first below follows from the order of pushing
  // and not from the timestamps.
  const auto at = *time::parse_rfc3339("2025-03-01T09:15:02.120Z");
  // push() takes a complete entry, whereas emit() is given neither id nor time, and the exact text
  // below needs both fixed.
  deps_.events->push({.id = "first", .timestamp = at, .category = LogCategory::Projects, .level = LogLevel::Error,
                      .message = "build failed"});
  deps_.events->push({.id = "second", .timestamp = at, .category = LogCategory::Agent, .level = LogLevel::Info,
                      .message = "streamed", .ephemeral = true});
  // `ephemeral` is written only for the entry where it is true; the other entry has no such key.
  EXPECT_EQ(outcome(call(tool_recent_events, Json::object())),
            R"({"events":[)"
            R"({"category":"agent","ephemeral":true,"id":"second","level":"info","message":"streamed","timestamp":"2025-03-01T09:15:02.120Z"},)"
            R"({"category":"projects","id":"first","level":"error","message":"build failed","timestamp":"2025-03-01T09:15:02.120Z"}]})");
}

// The follow-up list as "task_id|description|fires_at|run_id" lines, "-"
// for an absent field.
std::vector<std::string> listed(const Followups& followups) {
  // Takes no lock, so the tests call it between finished tool calls or while they hold the list's
  // lock themselves.
  std::vector<std::string> out;
  for (const auto& f : followups.list)
    out.push_back(fmt::format("{}|{}|{}|{}", f.task_id, f.description, f.fires_at.value_or("-"), f.run_id.value_or("-")));
  return out;
}

// Newest first, as tail() returns them. The tests using this log at most three entries, so the 50
// cuts nothing off.
std::vector<std::string> messages(const events_ring::EventsRing& ring) {
  std::vector<std::string> out;
  for (const auto& e : ring.tail(50)) out.push_back(e.message);
  return out;
}

TEST_F(Followup, RegisterChecksTaskIdThenDescriptionAndChangesNothingOnFailure) {
  const std::string no_task = "error -32602: register_scheduled_followup requires `task_id`";
  const std::string no_description = "error -32602: register_scheduled_followup requires a non-empty `description`";
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  // The second row has both texts blank and expects the `task_id` error, which fixes the order of
  // the checks. The row with U+3000 shows that trimming covers Unicode blanks and not just ASCII
  // ones.
  const Case cases[] = {
      {"nothing", Json::object(), no_task},
      {"task id of blanks, before the description", Json{{"task_id", " \t\n"}, {"description", ""}}, no_task},
      {"task id not text", Json{{"task_id", 5}, {"description", "d"}}, no_task},
      {"description absent", Json{{"task_id", "a"}}, no_description},
      {"description of blanks", Json{{"task_id", "a"}, {"description", "  \u3000 "}}, no_description},
      {"description not text", Json{{"task_id", "a"}, {"description", true}}, no_description},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call(tool_register_scheduled_followup, c.args)), c.want);
  }
  // One look after all rows is enough: an entry or log line left by any failed call would still be
  // here.
  EXPECT_TRUE(deps_.followups->list.empty());
  EXPECT_TRUE(messages(*deps_.events).empty());
}

// A bad `fires_at` or `run_id` never fails the registration; the field is just left absent.
// `fires_at` is parsed untrimmed, unlike the other texts, so a leading blank makes a valid time
// unknown. An offset is subtracted: 10:15:02.5+01:00 is stored as 09:15:02.500Z.
TEST_F(Followup, RegisterTrimsTheTextsAndKeepsOnlyAValidFiringTime) {
  struct Case {
    const char* name;
    Json args;
    std::string want;   // outcome()
    std::string entry;  // as listed()
  };
  // The rows share one list and each adds a new id, so `queued_count` climbs from 1 to 10.
  // Inserting or moving a row shifts the counts expected after it.
  const Case cases[] = {
      {"texts trimmed", Json{{"task_id", " t1\n"}, {"description", "\tcheck the build "}},
       R"({"queued_count":1,"registered":true,"task_id":"t1"})", "t1|check the build|-|-"},
      {"Unicode blanks trimmed", Json{{"task_id", "\u00a0t2\u3000"}, {"description", "d"}},
       R"({"queued_count":2,"registered":true,"task_id":"t2"})", "t2|d|-|-"},
      {"a UTC time", Json{{"task_id", "t3"}, {"description", "d"}, {"fires_at", "2025-03-01T09:15:02Z"}},
       R"({"queued_count":3,"registered":true,"task_id":"t3"})", "t3|d|2025-03-01T09:15:02Z|-"},
      {"an offset converted to UTC",
       Json{{"task_id", "t4"}, {"description", "d"}, {"fires_at", "2025-03-01T10:15:02.5+01:00"}},
       R"({"queued_count":4,"registered":true,"task_id":"t4"})", "t4|d|2025-03-01T09:15:02.500Z|-"},
      {"a plain word", Json{{"task_id", "t5"}, {"description", "d"}, {"fires_at", "tomorrow"}},
       R"({"queued_count":5,"registered":true,"task_id":"t5"})", "t5|d|-|-"},
      {"a valid time after a blank", Json{{"task_id", "t6"}, {"description", "d"}, {"fires_at", " 2025-03-01T09:15:02Z"}},
       R"({"queued_count":6,"registered":true,"task_id":"t6"})", "t6|d|-|-"},
      {"a time not text", Json{{"task_id", "t7"}, {"description", "d"}, {"fires_at", 1740820502}},
       R"({"queued_count":7,"registered":true,"task_id":"t7"})", "t7|d|-|-"},
      {"run id trimmed", Json{{"task_id", "t8"}, {"description", "d"}, {"run_id", " run-1 "}},
       R"({"queued_count":8,"registered":true,"task_id":"t8"})", "t8|d|-|run-1"},
      {"run id of blanks", Json{{"task_id", "t9"}, {"description", "d"}, {"run_id", "  "}},
       R"({"queued_count":9,"registered":true,"task_id":"t9"})", "t9|d|-|-"},
      {"run id not text", Json{{"task_id", "t10"}, {"description", "d"}, {"run_id", 4}},
       R"({"queued_count":10,"registered":true,"task_id":"t10"})", "t10|d|-|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call(tool_register_scheduled_followup, c.args)), c.want);
    ASSERT_FALSE(deps_.followups->list.empty());
    // Registration appends, so the last element is this row's entry.
    EXPECT_EQ(listed(*deps_.followups).back(), c.entry);
  }
}

TEST_F(Followup, RegisteringAnIdAgainReplacesItAtTheEndAndLogsEachRegistration) {
  const auto reg = [&](const char* task, const char* description) {
    return outcome(call(tool_register_scheduled_followup, Json{{"task_id", task}, {"description", description}}));
  };
  EXPECT_EQ(reg("a", "first"), R"({"queued_count":1,"registered":true,"task_id":"a"})");
  EXPECT_EQ(reg("b", "second"), R"({"queued_count":2,"registered":true,"task_id":"b"})");
  // " a " trims to "a" and matches the first entry. That one is erased before the new one is
  // appended, so the count stays at 2.
  EXPECT_EQ(reg(" a ", "again"), R"({"queued_count":2,"registered":true,"task_id":"a"})");
  // The replaced entry loses its old place and moves behind b.
  EXPECT_EQ(listed(*deps_.followups), (std::vector<std::string>{"b|second|-|-", "a|again|-|-"}));

  // Newest first, so the queued counts read 2, 2, 1. A replacement is logged like a first
  // registration.
  const auto logged = deps_.events->tail(50);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].message, "mcp.register_scheduled_followup task=a queued=2");
  EXPECT_EQ(logged[1].message, "mcp.register_scheduled_followup task=b queued=2");
  EXPECT_EQ(logged[2].message, "mcp.register_scheduled_followup task=a queued=1");
  for (const auto& e : logged) {
    EXPECT_EQ(e.category, LogCategory::Agent);
    EXPECT_EQ(e.level, LogLevel::Info);
    EXPECT_FALSE(e.ephemeral);
  }
}

TEST_F(Followup, ClearRemovesExactlyTheTrimmedIdAndLogsNothing) {
  // "39" is a prefix of "390", and "Task" differs from "task" only in case, so a loose comparison
  // would remove the wrong entry.
  for (const char* task : {"39", "390", "Task"})
    call(tool_register_scheduled_followup, Json{{"task_id", task}, {"description", "d"}});
  // Taken after the setup because registering writes to the log; only the clear calls must leave
  // it unchanged.
  const auto logged_before = messages(*deps_.events);

  struct Case {
    const char* name;
    Json args;
    std::string want;
    std::vector<std::string> left;  // task ids, in order
  };
  // The rows run in order on a shrinking list. Clearing "39" a second time is a success with
  // `cleared` false, not an error, and refused calls leave the list as it was.
  const Case cases[] = {
      {"not a prefix match", Json{{"task_id", "39"}}, R"({"cleared":true,"queued_count":2,"task_id":"39"})",
       {"390", "Task"}},
      {"letter case counts", Json{{"task_id", "task"}}, R"({"cleared":false,"queued_count":2,"task_id":"task"})",
       {"390", "Task"}},
      {"cleared before", Json{{"task_id", "39"}}, R"({"cleared":false,"queued_count":2,"task_id":"39"})",
       {"390", "Task"}},
      {"blanks around the id", Json{{"task_id", " 390\t"}}, R"({"cleared":true,"queued_count":1,"task_id":"390"})",
       {"Task"}},
      {"absent", Json::object(), "error -32602: clear_scheduled_followup requires `task_id`", {"Task"}},
      {"blanks only", Json{{"task_id", "  "}}, "error -32602: clear_scheduled_followup requires `task_id`", {"Task"}},
      {"not text", Json{{"task_id", 39}}, "error -32602: clear_scheduled_followup requires `task_id`", {"Task"}},
      {"the last one", Json{{"task_id", "Task"}}, R"({"cleared":true,"queued_count":0,"task_id":"Task"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call(tool_clear_scheduled_followup, c.args)), c.want);
    std::vector<std::string> left;
    for (const auto& f : deps_.followups->list) left.push_back(f.task_id);
    EXPECT_EQ(left, c.left);
  }
  EXPECT_EQ(messages(*deps_.events), logged_before);
}

// The test holds the list's lock itself, starts a call and checks that it neither answers nor
// changes the list until the lock is released.
TEST_F(Followup, BothToolsChangeTheListOnlyUnderItsLock) {
  call(tool_register_scheduled_followup, Json{{"task_id", "kept"}, {"description", "d"}});
  struct Case {
    const char* name;
    Handler handler;
    Json args;
    std::vector<std::string> after;
  };
  // The second row starts from the list the first one leaves, so their order matters.
  const Case cases[] = {
      {"register", tool_register_scheduled_followup, Json{{"task_id", "new"}, {"description", "d"}},
       {"kept|d|-|-", "new|d|-|-"}},
      {"clear", tool_clear_scheduled_followup, Json{{"task_id", "kept"}}, {"new|d|-|-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = listed(*deps_.followups);
    // finish() runs the lock operation to its end, so from here on the test owns the lock.
    auto guard = test_support::finish(deps_.followups->lock.lock());
    // Starts the handler on the executor without waiting for it; use_future gives a future on
    // which this thread can wait with a time limit.
    auto answer = boost::asio::co_spawn(rt::executor(), c.handler(deps_, c.args, Id(Json(testing::kCallId))),
                                        boost::asio::use_future);
    // Timing out is the wanted result: the handler is still suspended at its co_await on the lock.
    EXPECT_EQ(answer.wait_for(test_support::kQuiet), std::future_status::timeout) << "the call waits for the lock";
    EXPECT_EQ(listed(*deps_.followups), before);
    // Has to come before the next wait, or the handler could never go on and the 30 seconds would
    // run out.
    guard.unlock();
    // The 30 seconds are an upper bound, not a delay. ASSERT keeps a stuck call from reaching
    // get(), which would block without limit.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    // A missing count reads as 0, which matches neither expected size, 2 or 1.
    EXPECT_EQ(value_of(answer.get()).value("queued_count", 0u), c.after.size());
    // The handler's guard goes out of scope before it answers, so its change is complete once the
    // future is ready.
    EXPECT_EQ(listed(*deps_.followups), c.after);
  }
}

}  // namespace
}  // namespace core::mcp
