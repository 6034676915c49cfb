/*
 * Checks what the constructor fills in by itself and the exact JSON text of a notice, overwriting
 * the generated id and time where the text must be predictable.
 */
#include "core/foundation/models/chat_notification.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"

namespace core::models {
namespace {

TEST(ChatNotification, NewNoticeHasAFreshIdAndTheCurrentTime) {
  const auto before = time::now();
  const ChatNotification a("Build done", ChatLevel::Success);
  const ChatNotification b("Build done", ChatLevel::Success, "build");
  const auto after = time::now();

  // The fixed 4 is the version digit, and [89ab] holds the variant bits of a random UUID.
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(a.id, b.id);
  // Creation lies between the two clock readings; equality is allowed because the clock may not
  // advance between calls.
  EXPECT_GE(a.timestamp, before);
  EXPECT_LE(b.timestamp, after);
  EXPECT_EQ(a.message, "Build done");
  EXPECT_EQ(a.kind, std::nullopt);
  EXPECT_EQ(b.kind, "build");
}

TEST(ChatNotification, WritesKindEvenWhenAbsent) {
  ChatNotification n("Tool ran", ChatLevel::Error);
  n.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  n.timestamp = *time::parse_rfc3339("2025-03-01T09:15:02Z");
  EXPECT_EQ(json::compact(nlohmann::ordered_json(n)),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":"2025-03-01T09:15:02Z",)"
            R"("message":"Tool ran","level":"error","kind":null})");
  n.kind = "tool";
  n.level = ChatLevel::Info;
  // This goes through the sorted overload, so both JSON types are covered.
  EXPECT_EQ(nlohmann::json(n)["kind"], "tool");
  EXPECT_EQ(nlohmann::json(n)["level"], "info");
}

}  // namespace
}  // namespace core::models
