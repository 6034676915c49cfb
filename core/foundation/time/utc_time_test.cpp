/*
 * Checks the time conversions in both directions with tables of texts. Written forms are compared
 * exactly and parsed back; accepted variants are checked by writing the parsed time again in its
 * normal form. The rest covers refused texts, the current time and reading from JSON.
 */
#include "core/foundation/time/utc_time.hpp"

#include <gtest/gtest.h>

namespace core::time {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds the expected time from a calendar date without going through the parser, so a mistake in
// the parser cannot hide in the expectation.
constexpr UtcTime at(int y, unsigned mo, unsigned d, nanoseconds since_midnight) {
  return UtcTime(sys_days(year(y) / month(mo) / day(d))) + since_midnight;
}

TEST(UtcTime, WritesTheFewestExactFractionDigits) {
  const auto base = 9h + 15min + 2s;
  struct Case {
    UtcTime t;
    const char* text;
  } cases[] = {
      {at(2025, 3, 1, base), "2025-03-01T09:15:02Z"},
      {at(2025, 3, 1, base + 120ms), "2025-03-01T09:15:02.120Z"},
      {at(2025, 3, 1, base + 120500us), "2025-03-01T09:15:02.120500Z"},
      {at(2025, 3, 1, base + 5ns), "2025-03-01T09:15:02.000000005Z"},
      {at(2025, 3, 1, base + 123456789ns), "2025-03-01T09:15:02.123456789Z"},
      {at(2025, 3, 1, base + 1us), "2025-03-01T09:15:02.000001Z"},
      {UtcTime{}, "1970-01-01T00:00:00Z"},
      {UtcTime{} - 500ms, "1969-12-31T23:59:59.500Z"},
      {at(2024, 2, 29, 23h + 59min + 59s + 999999999ns), "2024-02-29T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_rfc3339(c.t), c.text);
    // The written text must also parse back to the same nanosecond, including the time before
    // 1970.
    EXPECT_EQ(parse_rfc3339(c.text), c.t) << c.text;
  }
}

TEST(UtcTime, ParsesAnyOffsetAndFractionIntoUtc) {
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2025-03-01T10:15:02+01:00", "2025-03-01T09:15:02Z"},
      {"2025-03-01T00:30:00-05:30", "2025-03-01T06:00:00Z"},
      {"2025-03-01T00:30:00+05:45", "2025-02-28T18:45:00Z"},
      {"2025-03-01T09:15:02-00:00", "2025-03-01T09:15:02Z"},
      {"2025-03-01T09:15:02.5Z", "2025-03-01T09:15:02.500Z"},
      {"2025-03-01T09:15:02.1234Z", "2025-03-01T09:15:02.123400Z"},
      {"2025-03-01T09:15:02.1234567891234z", "2025-03-01T09:15:02.123456789Z"},
      {"2025-03-01t09:15:02Z", "2025-03-01T09:15:02Z"},
      {"2025-03-01 09:15:02Z", "2025-03-01T09:15:02Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto t = parse_rfc3339(c.text);
    // Ends the test before an empty result is dereferenced in the next line.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(to_rfc3339(*t), c.utc) << c.text;
  }
}

// The texts have missing or extra parts, wrong separators, or fields out of range, such as
// February 29 in 2025, which is no leap year. The years 1500 and 9999 are well formed but do not
// fit in 64-bit nanoseconds.
TEST(UtcTime, RefusesTextThatIsNotAnRfc3339Time) {
  for (const char* text : {
           "",
           "2025-03-01",
           "2025-03-01T09:15Z",
           "2025-03-01T09:15:02",
           "2025-03-01T09:15:02.Z",
           "2025-03-01T09:15:02+0100",
           "2025-03-01T09:15:02+01",
           "2025-03-01T09:15:02Z ",
           " 2025-03-01T09:15:02Z",
           "2025-13-01T09:15:02Z",
           "2025-02-29T09:15:02Z",
           "2025-03-01T24:00:00Z",
           "2025-03-01T09:60:00Z",
           "2025-03-01T09:15:61Z",
           "2025-03-01T09:15:02+24:00",
           "2025/03/01T09:15:02Z",
           "+2025-03-01T09:15:02Z",
           "2025-03-01T09:15:02.5ZZ",
           "1500-01-01T00:00:00Z",
           "9999-12-31T23:59:59Z",
       }) {
    EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
  }
}

TEST(UtcTime, NowIsUtcWithNanoseconds) {
  const auto before = time_point_cast<nanoseconds>(system_clock::now());
  const auto t = now();
  EXPECT_GE(t, before);
  // Whatever digits the clock delivers, three, six or nine of them must carry the time through
  // text without loss.
  EXPECT_EQ(parse_rfc3339(to_rfc3339(t)), t);
}

TEST(UtcTime, ReadsFromJson) {
  EXPECT_EQ(json::read<UtcTime>("2025-03-01T10:15:02+01:00"), at(2025, 3, 1, 9h + 15min + 2s));
  // A JSON null is an absent time for the optional type, not an error.
  EXPECT_EQ(json::read<std::optional<UtcTime>>(nullptr), std::nullopt);
  try {
    json::read<UtcTime>("yesterday");
    // Reached only if the read did not throw.
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(), "invalid value: string \"yesterday\", expected an RFC 3339 date and time");
  }
  // A number is refused as well, since the reader takes nothing but strings.
  EXPECT_THROW(json::read<UtcTime>(1700000000), json::Error);
}

}  // namespace
}  // namespace core::time
