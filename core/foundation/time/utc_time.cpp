/*
 * Converts between nanosecond UTC time points and RFC 3339 text, and lets the JSON reader take
 * such text. Writing splits the time into a day and a time of day and then picks the shortest
 * exact fraction. Parsing works by fixed positions up to the seconds, then walks a cursor over the
 * fraction and the offset, which must end exactly at the end of the text. The JSON reader adds no
 * rules of its own about the format; it turns a nullopt from the parser into an error.
 */
#include "core/foundation/time/utc_time.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace core::time {

using namespace std::chrono;

UtcTime now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string to_rfc3339(UtcTime t) {
  // floor rounds towards the past, so times before 1970 keep a time of day that is not negative:
  // 500 ms before the epoch falls on 1969-12-31 at 23:59:59.5.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const std::int64_t ns = clock.subseconds().count();
  if (ns == 0) {
  } else if (ns % 1'000'000 == 0) {
    // The zero padding keeps the place value: 120'000'000 ns gives ".120", and 5 ns in the last
    // branch gives ".000000005".
    out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    out += fmt::format(".{:06}", ns / 1'000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

namespace {

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Text that is too short ends here, so the parser can ask for its fixed positions without
  // checking the length first.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A position past the end is simply no match, which lets the callers test optional parts directly.
bool is_at(std::string_view text, std::size_t pos, std::string_view any_of) {
  return pos < text.size() && any_of.find(text[pos]) != std::string_view::npos;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!is_at(text, 4, "-") || !is_at(text, 7, "-") || !is_at(text, 10, "Tt ") || !is_at(text, 13, ":") ||
      !is_at(text, 16, ":"))
    return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second (60) is allowed, as RFC 3339 allows it; it counts as the
  // first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (is_at(text, pos, ".")) {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (is_at(text, pos, "0123456789")) {
      // The first digit is worth 100'000'000 ns, so ".5" gives 500'000'000. After nine digits the
      // scale has been divided down to 0, and further digits are read but add nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  std::int64_t offset_seconds = 0;
  if (is_at(text, pos, "Zz")) {
    ++pos;
  } else if (is_at(text, pos, "+-")) {
    const bool east = text[pos] == '+';
    const auto off_hour = digits(text, pos + 1, 2);
    const auto off_minute = digits(text, pos + 4, 2);
    if (!off_hour || !off_minute || !is_at(text, pos + 3, ":") || *off_hour > 23 || *off_minute > 59)
      return std::nullopt;
    // An offset east of UTC is ahead of it and is subtracted below: 10:15:02+01:00 has 3600 here
    // and becomes 09:15:02Z.
    offset_seconds = (east ? 1 : -1) * (*off_hour * 3600LL + *off_minute * 60LL);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86'400LL + *hour * 3600LL +
                               *minute * 60LL + *second - offset_seconds;
  // What nanoseconds in 64 bits can hold: the years 1677 to 2262.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  // The limit is one second inside the 64-bit range, so the product below cannot overflow even
  // with 999'999'999 ns added.
  if (seconds < -kLimit || seconds > kLimit) return std::nullopt;
  return UtcTime(nanoseconds(seconds * 1'000'000'000 + nanos));
}

std::string to_rfc3339_offset(UtcTime t) {
  std::string text = to_rfc3339(t);
  text.replace(text.size() - 1, 1, "+00:00");  // the trailing "Z"
  return text;
}

}  // namespace core::time

namespace core::json {

time::UtcTime Reader<time::UtcTime>::read(const nlohmann::json& v) {
  // The type must be checked first, because get_ref throws the JSON library's own exception for a
  // value that is not a string.
  if (!v.is_string()) throw invalid_type(v, "a formatted date and time string or a unix timestamp");
  if (auto t = time::parse_rfc3339(v.get_ref<const std::string&>())) return *t;
  throw invalid_value(v, "an RFC 3339 date and time");
}

}  // namespace core::json
