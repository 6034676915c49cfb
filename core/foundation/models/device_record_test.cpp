/*
 * Pins the 15-second limit of is_stuck_attaching against a fixed `now`, then the names that
 * AttachmentState takes in both nlohmann JSON types.
 */
#include "core/foundation/models/device_record.hpp"

#include <gtest/gtest.h>

namespace core::models {
namespace {

using namespace std::chrono_literals;

TEST(DeviceRecord, StuckAttachingOnlyPastFifteenSeconds) {
  const auto now = *time::parse_rfc3339("2025-03-01T09:15:02Z");
  // The 1ns case shows that the limit is strict: an age of 15 s is false, one nanosecond more is
  // true. A start 30 s in the future gives a negative age and is not stuck, nor is a missing
  // start. The last two rows keep an old start, so only their state makes them false.
  struct Case {
    AttachmentState state;
    std::optional<time::UtcTime> since;
    bool stuck;
  } cases[] = {
      {AttachmentState::Attaching, now - 15s, false},
      {AttachmentState::Attaching, now - 15s - 1ns, true},
      {AttachmentState::Attaching, now - 16s, true},
      {AttachmentState::Attaching, now - 14s, false},
      {AttachmentState::Attaching, now + 30s, false},
      {AttachmentState::Attaching, std::nullopt, false},
      {AttachmentState::AttachedToVm, now - 1h, false},
      {AttachmentState::Error, now - 1h, false},
  };
  for (const auto& c : cases) {
    DeviceRecord r;
    r.attachment = c.state;
    r.attaching_since = c.since;
    EXPECT_EQ(r.is_stuck_attaching(now), c.stuck)
        << name_of(c.state) << " since " << (c.since ? time::to_rfc3339(*c.since) : "never");
  }
}

TEST(AttachmentState, WrittenBySnakeCaseNames) {
  EXPECT_EQ(nlohmann::json(AttachmentState::AvailableOnHost), "available_on_host");
  EXPECT_EQ(nlohmann::ordered_json(AttachmentState::ContainerVisible), "container_visible");
  EXPECT_EQ(nlohmann::json(AttachmentState::Error), "error");
}

}  // namespace
}  // namespace core::models
