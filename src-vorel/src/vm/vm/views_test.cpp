/*
 * Pins the exact JSON text of the VM state view and the time format inside it. States are built by
 * hand, converted with from_state and dumped, so no supervisor is involved. The time tests call
 * the formatter directly for fractions that the state cases do not cover.
 */
#include "vm/vm/views.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/time/utc_time.hpp"


namespace app::vm {
namespace {

using namespace std::chrono;
using core::models::VmState;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
core::time::UtcTime at(std::string_view text) { return *core::time::parse_rfc3339(text); }

// An ordered_json dumps its members in insertion order, so comparing the text checks the field
// order as well as the values.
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
  // The row's description is printed on a mismatch, as the loop would otherwise not tell which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(dump(VmStateView::from_state(c.state)), c.json) << c.what;
}

TEST(VmStateView, PausedCarriesTheRunningFieldsUnderItsOwnKind) {
  // A start one nanosecond past the second shows that the view keeps full precision.
  const VmState::Running running{777, at("2026-12-31T23:59:59.000000001Z")};
  auto r = VmStateView::from_state(running);
  auto p = VmStateView::from_state(VmState::Paused{running.pid, running.started_at});
  EXPECT_EQ(p.kind, "paused");
  EXPECT_EQ(p.label, "Hibernated");
  EXPECT_EQ(p.pid, r.pid);
  EXPECT_EQ(p.started_at, r.started_at);
  EXPECT_EQ(p.started_at, "2026-12-31T23:59:59.000000001+00:00");
}

TEST(ViewTimes, NumericOffsetAndShortestExactFraction) {
  const auto base = at("2025-03-01T09:15:02Z");
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // The fraction grows in steps of three digits and only as far as needed: 120ms gives .120,
  // 120500us gives .120500 and 5ns needs nine digits. A whole second leaves no fraction and moves
  // 02 to 03.
  for (auto c : {Case{0ns, "2025-03-01T09:15:02+00:00"}, Case{120ms, "2025-03-01T09:15:02.120+00:00"},
                 Case{120500us, "2025-03-01T09:15:02.120500+00:00"},
                 Case{5ns, "2025-03-01T09:15:02.000000005+00:00"}, Case{1s, "2025-03-01T09:15:03+00:00"}})
    EXPECT_EQ(core::time::to_rfc3339_offset(base + c.offset), c.text);
  // A default-constructed time is the epoch itself.
  EXPECT_EQ(core::time::to_rfc3339_offset(core::time::UtcTime{}), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace app::vm
