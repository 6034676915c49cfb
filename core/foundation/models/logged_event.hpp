// One entry of the event log: its area (LogCategory), its severity (LogLevel,
// ordered Info < Warn < Error) and the line shown to the user.
//
// JSON, also the line format of events.log (compact writer):
//   {"id":"…","timestamp":"2025-03-01T09:15:02.120Z","category":"vm","level":"warn","message":"…"}
// with ,"ephemeral":true last only when the entry is ephemeral. Categories and
// levels are read back (from tool arguments) by their lower-case names only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/foundation/json/reader.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::models {

enum class LogCategory { Vm, Usb, Agent, Ipc, Auth, Projects, Updates };
inline constexpr std::array<std::string_view, 7> kLogCategoryNames = {"vm",   "usb",      "agent",  "ipc",
                                                                      "auth", "projects", "updates"};

enum class LogLevel { Info, Warn, Error };
inline constexpr std::array<std::string_view, 3> kLogLevelNames = {"info", "warn", "error"};

inline std::string_view name_of(LogCategory c) { return json::enum_name(c, kLogCategoryNames); }
inline std::string_view name_of(LogLevel l) { return json::enum_name(l, kLogLevelNames); }

struct LoggedEvent {
  std::string id;  // UUID, version 4
  time::UtcTime timestamp;
  LogCategory category = LogCategory::Vm;
  LogLevel level = LogLevel::Info;
  std::string message;
  // Shown and kept in memory, never written to the log file.
  bool ephemeral = false;
};

void to_json(nlohmann::ordered_json& j, LogCategory c);
void to_json(nlohmann::json& j, LogCategory c);
void to_json(nlohmann::ordered_json& j, LogLevel l);
void to_json(nlohmann::json& j, LogLevel l);
void to_json(nlohmann::ordered_json& j, const LoggedEvent& e);
void to_json(nlohmann::json& j, const LoggedEvent& e);

}  // namespace core::models

namespace core::json {

template <>
struct Reader<models::LogCategory> {
  static models::LogCategory read(const nlohmann::json& v) {
    return read_enum<models::LogCategory>(v, models::kLogCategoryNames);
  }
};

template <>
struct Reader<models::LogLevel> {
  static models::LogLevel read(const nlohmann::json& v) { return read_enum<models::LogLevel>(v, models::kLogLevelNames); }
};

}  // namespace core::json
