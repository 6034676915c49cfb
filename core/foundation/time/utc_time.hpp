// Points in time as the program keeps and writes them: UTC with nanosecond
// resolution.
//
//   to_rfc3339: "2025-03-01T09:15:02Z", with a fraction only when the
//     nanoseconds are not zero, in the fewest of 3, 6 or 9 digits that are
//     exact: "...02.120Z", "...02.120500Z", "...02.000000005Z".
//   parse_rfc3339: "2025-03-01T10:15:02.5+01:00" and the like, any offset
//     (converted to UTC), any number of fraction digits (those past the
//     nanoseconds are dropped), "t" or a space for "T", "z" for "Z";
//     nullopt for anything else or a time out of range.
//
// Reader<UtcTime> reads such a text from JSON (see core/foundation/json/reader.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json/reader.hpp"

namespace core::time {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime now();

std::string to_rfc3339(UtcTime t);
// The same with the numeric offset "+00:00" in place of "Z" (the pages' form).
std::string to_rfc3339_offset(UtcTime t);
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace core::time

namespace core::json {

template <>
struct Reader<time::UtcTime> {
  static time::UtcTime read(const nlohmann::json& v);
};

}  // namespace core::json
