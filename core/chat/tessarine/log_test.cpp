/*
 * Sends entries through a real broadcast channel and reads them back from a receiver. The receiver
 * has to be subscribed before the sends it is meant to see, which the second test turns into its
 * subject.
 */
#include <regex>

#include <gtest/gtest.h>

#include "core/chat/tessarine/acp_client.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::tessarine {
namespace {

using models::LogCategory;
using models::LoggedEvent;
using models::LogLevel;

// Takes what is waiting and stops at the first empty try_recv, so it never waits for more. A
// result that holds something other than a LoggedEvent is skipped.
std::vector<LoggedEvent> drain(rt::Broadcast<LoggedEvent>::Receiver& rx) {
  std::vector<LoggedEvent> out;
  while (auto r = rx.try_recv()) {
    if (auto* e = std::get_if<LoggedEvent>(&*r)) out.push_back(std::move(*e));
  }
  return out;
}

TEST(TessarineLog, EntriesAreAgentEntriesWithAFreshIdAndTheCurrentTime) {
  auto tx = rt::Broadcast<LoggedEvent>::channel(16);
  auto rx = tx.subscribe();
  // The two readings bracket the sends. The comparisons below allow equality, because the clock
  // may not advance between calls.
  const auto before = time::now();
  emit_log(tx, LogLevel::Warn, "first");
  emit_log(tx, LogLevel::Error, "second");
  emit_log_ephemeral(tx, "per update");
  const auto after = time::now();

  auto got = drain(rx);
  // An ASSERT, because the loop below indexes expected by the position in got and a fourth entry
  // would run past its end.
  ASSERT_EQ(got.size(), 3u);
  struct Expect {
    LogLevel level;
    const char* message;
    bool ephemeral;
  } expected[] = {
      {LogLevel::Warn, "first", false}, {LogLevel::Error, "second", false}, {LogLevel::Info, "per update", true}};
  // The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
  // variant. Upper-case digits do not match.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].category, LogCategory::Agent) << i;
    EXPECT_EQ(got[i].level, expected[i].level) << i;
    EXPECT_EQ(got[i].message, expected[i].message) << i;
    EXPECT_EQ(got[i].ephemeral, expected[i].ephemeral) << i;
    EXPECT_TRUE(std::regex_match(got[i].id, v4)) << got[i].id;
    EXPECT_LE(before, got[i].timestamp) << i;
    EXPECT_LE(got[i].timestamp, after) << i;
  }
  EXPECT_NE(got[0].id, got[1].id);
  EXPECT_NE(got[1].id, got[2].id);
}

TEST(TessarineLog, AnEntryNobodyReceivesIsDropped) {
  auto tx = rt::Broadcast<LoggedEvent>::channel(4);
  emit_log(tx, LogLevel::Info, "into the void");
  emit_log_ephemeral(tx, "also");
  // A receiver that comes later sees only what is sent after it.
  auto rx = tx.subscribe();
  // Of three sends only this one follows the subscription, hence the single entry below.
  emit_log(tx, LogLevel::Info, "heard");
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "heard");
}

}  // namespace
}  // namespace core::tessarine
