/*
 * Pins the JSON text of a log event and the names of its category and level, in both directions.
 * One sample event is written as an ordered value, where the key order counts, and as a plain one,
 * where it is sorted. The enum tests then walk the name tables, and the last test pins the error
 * text for input that is refused.
 */
#include "core/foundation/models/logged_event.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"

namespace core::models {
namespace {

// The message holds quotes so that the expected text also covers escaping, and the timestamp has
// six fraction digits, which must come out unshortened.
LoggedEvent sample(bool ephemeral) {
  return LoggedEvent{
      .id = "0f8fad5b-d9cb-469f-a165-70867728950e",
      .timestamp = *time::parse_rfc3339("2025-03-01T09:15:02.120500Z"),
      .category = LogCategory::Projects,
      .level = LogLevel::Warn,
      .message = "build \"demo\" failed",
      .ephemeral = ephemeral,
  };
}

TEST(LoggedEvent, WritesTheLogLineInDeclarationOrder) {
  EXPECT_EQ(json::compact(nlohmann::ordered_json(sample(false))),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":"2025-03-01T09:15:02.120500Z",)"
            R"("category":"projects","level":"warn","message":"build \"demo\" failed"})");
  // With the flag set the same line gains one key at its end; without it the key is absent, not
  // false.
  EXPECT_EQ(json::compact(nlohmann::ordered_json(sample(true))),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":"2025-03-01T09:15:02.120500Z",)"
            R"("category":"projects","level":"warn","message":"build \"demo\" failed","ephemeral":true})");
}

// The same event as above, but `ephemeral` now stands second because plain json orders keys
// alphabetically.
TEST(LoggedEvent, GenericValueHasItsKeysSorted) {
  EXPECT_EQ(json::compact(nlohmann::json(sample(true))),
            R"({"category":"projects","ephemeral":true,"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("level":"warn","message":"build \"demo\" failed","timestamp":"2025-03-01T09:15:02.120500Z"})");
}

TEST(LogCategoryAndLevel, WrittenAndReadByTheirLowerCaseNames) {
  const LogCategory categories[] = {LogCategory::Vm,   LogCategory::Usb,      LogCategory::Agent,  LogCategory::Ipc,
                                    LogCategory::Auth, LogCategory::Projects, LogCategory::Updates};
  // Index i pairs an enumerator with its table entry, so a name moved out of the enum's order
  // fails here, on writing as well as on reading.
  for (std::size_t i = 0; i < std::size(categories); ++i) {
    EXPECT_EQ(nlohmann::json(categories[i]), kLogCategoryNames[i]);
    EXPECT_EQ(json::read<LogCategory>(kLogCategoryNames[i]), categories[i]);
  }
  const LogLevel levels[] = {LogLevel::Info, LogLevel::Warn, LogLevel::Error};
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    EXPECT_EQ(nlohmann::ordered_json(levels[i]), kLogLevelNames[i]);
    EXPECT_EQ(json::read<LogLevel>(kLogLevelNames[i]), levels[i]);
  }
  // These comparisons rest on the order in which the levels are declared.
  EXPECT_LT(LogLevel::Info, LogLevel::Warn);
  EXPECT_LT(LogLevel::Warn, LogLevel::Error);
}

TEST(LogCategoryAndLevel, ReadersRefuseAnyOtherSpelling) {
  // Returns the error text, or "accepted" when nothing was thrown, so a spelling wrongly let
  // through shows up as a plain mismatch.
  const auto error = [](auto read, const nlohmann::json& v) -> std::string {
    try {
      read(v);
    } catch (const json::Error& e) {
      return e.what();
    }
    return "accepted";
  };
  const auto level = [](const nlohmann::json& v) { return json::read<LogLevel>(v); };
  const auto category = [](const nlohmann::json& v) { return json::read<LogCategory>(v); };
  // Near misses: other case, a longer word, empty text and a leading space. The text is quoted
  // back unchanged, so " warn" keeps its space in the message.
  for (const char* text : {"Warn", "warning", "", "WARN", " warn"}) {
    EXPECT_EQ(error(level, text), fmt::format("unknown variant `{}`, expected one of `info`, `warn`, `error`", text));
  }
  EXPECT_EQ(error(category, "VM"),
            "unknown variant `VM`, expected one of `vm`, `usb`, `agent`, `ipc`, `auth`, `projects`, `updates`");
  // A number fails on its type, before any name is compared, and so gets a different message.
  EXPECT_EQ(error(level, 1), "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace core::models
