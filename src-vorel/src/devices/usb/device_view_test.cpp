/*
 * Pins down the JSON a page receives for a USB device. Two tests compare the whole text, so a
 * renamed, moved or added key fails them: one with the optional fields filled, one with them
 * absent. The others go through tables of states and view times, or check a list. The tests fix
 * the clock by passing `now` relative to `kT0`, so no result depends on when they run.
 */
#include "devices/usb/device_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace app::usb {
namespace {

using namespace std::chrono_literals;
using core::models::AttachmentState;
using core::models::DeviceRecord;

const core::time::UtcTime kT0{1740820502s};  // 2025-03-01T09:15:02Z

// A record with both optional fields set and both path lists filled. It is in the error state yet
// still has `attaching_since`, which lets the caller check that an old attempt alone does not make
// a device stuck.
DeviceRecord pico_at_top_location() {
  DeviceRecord r;
  r.location_id = 0xffffffffffffffffULL;  // ids are hashes: above what a page number holds
  r.vid = 0x2e8a;
  r.pid = 0x0003;
  r.product_name = "RP2 Boot";
  r.attachment = AttachmentState::Error;
  r.vm_dev_paths = {"/dev/sda", "/dev/sda1"};
  r.container_dev_paths = {"/dev/bus/usb/001/004"};
  r.first_seen = kT0;
  // The half second shows that fractions survive: 09:15:02 plus 2500 ms is written as
  // 09:15:04.500Z.
  r.last_transition = kT0 + 2500ms;
  r.attaching_since = kT0;
  r.attach_attempt_count = 3;
  r.last_attach_error = "usbip: attach failed";
  r.announced = true;
  return r;
}

// The largest 64-bit id must come out digit for digit; passing through a double or a signed type
// would change it. The view is taken 60 s after the attempt began, but the state is error, so the
// stuck flag stays false.
TEST(DeviceView, WritesEveryKeyInOrderWithTheExactLocationId) {
  EXPECT_EQ(nlohmann::ordered_json(DeviceView::from_record(pico_at_top_location(), kT0 + 60s)).dump(),
            R"({"location_id":18446744073709551615,"location_label":"0xffffffffffffffff","vid":11914,"pid":3,)"
            R"("vid_pid":"2e8a:0003","product_name":"RP2 Boot","catalog":{"vendor_label":"Raspberry Pi",)"
            R"("board_name":"Raspberry Pi Pico · BOOTSEL","display_label":"Raspberry Pi · Raspberry Pi Pico · BOOTSEL",)"
            R"("icon_kind":"cpu"},"attachment":"error","state_label":"error",)"
            R"("vm_dev_paths":["/dev/sda","/dev/sda1"],"container_dev_paths":["/dev/bus/usb/001/004"],)"
            R"("first_seen":"2025-03-01T09:15:02Z","last_transition":"2025-03-01T09:15:04.500Z",)"
            R"("attach_attempt_count":3,"last_attach_error":"usbip: attach failed","is_stuck_attaching":false,)"
            R"("is_in_flight":false,"is_synthetic":false})");
}

// Ids are plain decimal numbers in their own keys and padded hex in `vid_pid`: 0x0403 is 1027 and
// "0403". The location 0x1a is 26 and "0x1a". The attachment is not set here, so the record's
// default state gives "available".
TEST(DeviceView, LeavesOutAbsentNameAndErrorAndWritesSmallIdsWithoutPadding) {
  DeviceRecord r;
  r.location_id = 0x1a;
  r.vid = 0x0403;
  r.pid = 0x6001;
  r.first_seen = r.last_transition = kT0;
  EXPECT_EQ(nlohmann::ordered_json(DeviceView::from_record(r, kT0)).dump(),
            R"({"location_id":26,"location_label":"0x1a","vid":1027,"pid":24577,"vid_pid":"0403:6001",)"
            R"("catalog":{"vendor_label":"FTDI","board_name":"FT232 · USB-to-Serial",)"
            R"("display_label":"FTDI · FT232 · USB-to-Serial","icon_kind":"cable"},)"
            R"("attachment":"available_on_host","state_label":"available","vm_dev_paths":[],"container_dev_paths":[],)"
            R"("first_seen":"2025-03-01T09:15:02Z","last_transition":"2025-03-01T09:15:02Z","attach_attempt_count":0,)"
            R"("is_stuck_attaching":false,"is_in_flight":false,"is_synthetic":false})");
}

TEST(DeviceView, LabelsEveryStateAndFlagsTheOnesInFlight) {
  struct Case {
    AttachmentState state;
    const char* attachment;
    const char* label;
    bool in_flight;
  };
  // The two attached states share a label but keep distinct `attachment` values, so a page can
  // still tell them apart.
  const Case cases[] = {
      {AttachmentState::AvailableOnHost, "available_on_host", "available", false},
      {AttachmentState::Attaching, "attaching", "attaching", true},
      {AttachmentState::AttachedToVm, "attached_to_vm", "attached", false},
      {AttachmentState::ContainerVisible, "container_visible", "attached", false},
      {AttachmentState::Detaching, "detaching", "detaching", true},
      {AttachmentState::Gone, "gone", "gone", false},
      {AttachmentState::Error, "error", "error", false},
  };
  for (const auto& c : cases) {
    DeviceRecord r;
    r.attachment = c.state;
    auto j = nlohmann::ordered_json(DeviceView::from_record(r, kT0));
    // The streamed name tells which row of the table failed.
    EXPECT_EQ(j["attachment"], c.attachment) << c.attachment;
    EXPECT_EQ(j["state_label"], c.label) << c.attachment;
    EXPECT_EQ(j["is_in_flight"], c.in_flight) << c.attachment;
  }
}

// Tests both sides of the limit: exactly 15 s is not yet stuck, one nanosecond more is. The third
// row shows that the state counts as well as the time, since an error after 60 s is not stuck.
TEST(DeviceView, IsStuckOnlyWhenAttachingForMoreThanFifteenSecondsAtTheViewsTime) {
  struct Case {
    const char* name;
    AttachmentState state;
    std::chrono::nanoseconds since_start;  // view time minus the attempt's start
    bool stuck;
  };
  const Case cases[] = {
      {"attaching 15 s", AttachmentState::Attaching, 15s, false},
      {"attaching 15 s + 1 ns", AttachmentState::Attaching, 15s + 1ns, true},
      {"error long after", AttachmentState::Error, 60s, false},
  };
  for (const auto& c : cases) {
    DeviceRecord r;
    r.attachment = c.state;
    r.attaching_since = kT0;
    EXPECT_EQ(DeviceView::from_record(r, kT0 + c.since_start).is_stuck_attaching, c.stuck) << c.name;
  }
}

TEST(DeviceView, ListKeepsTheRecordsOrderAndOneTimeForAll) {
  DeviceRecord a;
  // The ids run 2, then 1, so a list sorted by id would fail the order checks below.
  a.location_id = 2;
  a.attachment = AttachmentState::Attaching;
  a.attaching_since = kT0;
  DeviceRecord b = a;
  b.location_id = 1;
  // 16 s is past the 15 s limit, so both records must be flagged from the one time passed in.
  auto list = views_of({a, b}, kT0 + 16s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["location_id"], 2);
  EXPECT_EQ(list[1]["location_id"], 1);
  EXPECT_EQ(list[0]["is_stuck_attaching"], true);
  EXPECT_EQ(list[1]["is_stuck_attaching"], true);
  EXPECT_EQ(views_of({}, kT0).dump(), "[]");
}

}  // namespace
}  // namespace app::usb
