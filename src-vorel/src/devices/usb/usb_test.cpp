/*
 * Runs the USB commands through the real command table against a tracker with no connected control
 * plane, and checks replies, error texts and events. The fixture registers its tracker as managed
 * state; its tests feed that tracker directly and read the outcome back through a command or an
 * event recorder. Separate tests cover install, whose spawned allow-list task must reach the
 * tracker, and commands called with no managed state.
 */
#include "devices/usb/usb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/commands/dispatcher.hpp"
#include "core/devices/allow_list/allow_list.hpp"
#include "core/devices/control_plane/control_plane.hpp"
#include "core/devices/usb_tracker/usb_tracker.hpp"
#include "foundation/services/services.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "devices/usb/app_state.hpp"

namespace app::usb {
namespace {

using namespace std::chrono_literals;
using core::control_plane::Inbound;
using core::usb_tracker::UsbTracker;
using test_support::EventRecorder;
using test_support::finish;
using test_support::TestCall;

// Also the largest 64-bit value, so the next number up, 18446744073709551616, serves as the
// overflowing text.
constexpr std::uint64_t kTop = 0xffffffffffffffffULL;  // a location hash above 2^53

// A tracker over an allow list in memory (the Orin only) and a control plane
// that is not connected (what it sends is dropped), registered as the
// commands find it.
class UsbCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    app_.manage(std::make_shared<UsbAppState>(UsbAppState{tracker_}));
  }

  // The page's answer: {"ok": value} or {"err": text}.
  nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    TestCall c(command, std::move(args), app_);
    EXPECT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{usb::commands()})) << command;
    // The commands are tasks, so the reply may come later; the wait is bounded at 30 seconds. A
    // success body is parsed as JSON, a failure body is kept as plain text.
    auto reply = c.answer(30s);
    return reply.ok ? nlohmann::json{{"ok", nlohmann::json::parse(reply.body)}} : nlohmann::json{{"err", reply.body}};
  }

  std::uint32_t count_at(std::uint64_t loc) {
    for (auto& r : tracker_->devices())
      if (r.location_id == loc) return r.attach_attempt_count;
    ADD_FAILURE() << "no record at " << loc;
    return 0;
  }

  // Declaration order matters: allow_ and control_ must exist before tracker_ is created from
  // them, and home_ before the socket path is built. Destruction runs backwards, so the directory
  // goes after its users.
  test_support::TempDir home_;
  test_support::ScopedEnv env_;
  std::shared_ptr<core::allow_list::AllowList> allow_ = std::make_shared<core::allow_list::AllowList>(
      std::nullopt, std::vector<core::allow_list::Entry>{{"Orin Nano", 0x0955, 0x7523}});
  std::shared_ptr<core::control_plane::ControlPlane> control_ =
      core::control_plane::ControlPlane::create(home_ / "control.sock");
  std::shared_ptr<UsbTracker> tracker_ = UsbTracker::create(allow_, control_);
  vorel::App app_ = test_support::test_app();
};

TEST_F(UsbCommands, ListTheDevicesAndThePendingRequest) {
  EXPECT_EQ(call("list_devices"), (nlohmann::json{{"ok", nlohmann::json::array()}}));
  EXPECT_EQ(call("get_pending_twiddle"), (nlohmann::json{{"ok", nullptr}}));

  // This vendor and product pair is on the fixture's allow list, so the device goes to attaching;
  // the next pair is not and stays available.
  finish(tracker_->handle_appeared("APX", kTop, 0x0955, 0x7523));
  finish(tracker_->handle_appeared(std::nullopt, 0x1a, 0x046d, 0xc52b));
  auto list = call("list_devices")["ok"];
  ASSERT_EQ(list.size(), 2u);
  // The device reported second is expected first, so the list does not follow arrival order. The
  // label is the location in hexadecimal whether or not a product name was given, and without a
  // name the product_name key is left out altogether.
  EXPECT_EQ(list[0]["location_label"], "0x1a");
  EXPECT_EQ(list[0]["state_label"], "available");
  EXPECT_FALSE(list[0].contains("product_name"));
  EXPECT_EQ(list[1]["location_id"].get<std::uint64_t>(), kTop);
  EXPECT_EQ(list[1]["location_label"], "0xffffffffffffffff");
  EXPECT_EQ(list[1]["state_label"], "attaching");

  finish(tracker_->apply_inbound(Inbound{core::control_plane::RequestTwiddle{.request_id = 7, .loc_hint = "1-2"}}));
  auto pending = call("get_pending_twiddle")["ok"];
  EXPECT_EQ(pending["request_id"], 7);
  EXPECT_EQ(pending["loc_hint"], "1-2");
  EXPECT_TRUE(pending["created_at"].is_string());
}

// The page cannot hold a 64-bit location in a number, so it sends the text;
// an exact number is taken as well.
TEST_F(UsbCommands, RetryTakesTheLocationAsANumberOrAsText) {
  finish(tracker_->handle_appeared("APX", kTop, 0x0955, 0x7523));
  const std::string argument_error = "invalid args `locationId` for command `usb_retry_attach`: ";
  // Ends the messages that the location reader builds itself; the negative number's message lacks
  // it because numbers are handed to the u64 reader.
  const std::string expected =
      ", expected a location id (a u64 number, or its decimal or \"0x\" hexadecimal text)";
  struct Case {
    const char* name;
    nlohmann::json args;
    nlohmann::json answer;
    bool retried = false;  // the device at kTop was offered again
  };
  // The first three rows name the same device in three spellings, and an id that matches no record
  // still answers null. The rest fail while the argument is decoded, so no retry happens.
  const Case cases[] = {
      {"number", {{"locationId", kTop}}, {{"ok", nullptr}}, true},
      {"decimal text", {{"locationId", "18446744073709551615"}}, {{"ok", nullptr}}, true},
      {"hexadecimal text", {{"locationId", "0xffffffffffffffff"}}, {{"ok", nullptr}}, true},
      {"unknown location", {{"locationId", "0x99"}}, {{"ok", nullptr}}},
      {"missing", nlohmann::json::object(),
       {{"err", argument_error + "command usb_retry_attach missing required key locationId"}}},
      {"upper-case prefix", {{"locationId", "0XFF"}}, {{"err", argument_error + "invalid value: string \"0XFF\"" + expected}}},
      {"beyond 64 bits", {{"locationId", "18446744073709551616"}},
       {{"err", argument_error + "invalid value: string \"18446744073709551616\"" + expected}}},
      {"sign", {{"locationId", "+26"}}, {{"err", argument_error + "invalid value: string \"+26\"" + expected}}},
      {"trailing text", {{"locationId", "26 "}}, {{"err", argument_error + "invalid value: string \"26 \"" + expected}}},
      {"prefix alone", {{"locationId", "0x"}}, {{"err", argument_error + "invalid value: string \"0x\"" + expected}}},
      {"negative number", {{"locationId", -1}}, {{"err", argument_error + "invalid value: integer `-1`, expected u64"}}},
      {"boolean", {{"locationId", true}}, {{"err", argument_error + "invalid type: boolean `true`" + expected}}},
  };
  for (const auto& c : cases) {
    // Taken anew for each row because retries add up: the first three rows raise the count by one
    // each, the others leave it as it was.
    auto before = count_at(kTop);
    EXPECT_EQ(call("usb_retry_attach", c.args), c.answer) << c.name;
    EXPECT_EQ(count_at(kTop), before + (c.retried ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(tracker_->devices().size(), 1u) << "an unknown location creates nothing";
}

TEST_F(UsbCommands, BridgesSendTheCurrentValueThenEveryChange) {
  EventRecorder events;
  // Each call emits the current value before it returns, so the empty list lands at index 0 and
  // the null request at index 1 of the one recorder both bridges share.
  forward_changes(events.emit(), tracker_);
  forward_pending_twiddle(events.emit(), tracker_);
  EXPECT_EQ(events.text(0), "[]");
  EXPECT_EQ(events.text(1), "null");

  // One appearance is expected to give one event, already in the attaching state, at index 2; the
  // closing check on the four names rules out extra ones in between.
  finish(tracker_->handle_appeared(std::nullopt, kTop, 0x0955, 0x7523));
  auto devices = events.payload(2);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["location_label"], "0xffffffffffffffff");
  EXPECT_EQ(devices[0]["attachment"], "attaching");

  finish(tracker_->apply_inbound(Inbound{core::control_plane::RequestTwiddle{.request_id = 9, .loc_hint = std::nullopt}}));
  EXPECT_EQ(events.payload(3)["request_id"], 9);
  EXPECT_EQ(events.payload(3)["loc_hint"], nullptr);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"usb-devices-changed", "pending-twiddle-changed",
                                                      "usb-devices-changed", "pending-twiddle-changed"}));
}

TEST(UsbInstall, RegistersTheStateAndFeedsTheTrackerFromTheAllowList) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  env.set("HOME", home.path().string());
  Services services(test_support::test_app());
  // The list starts empty, so the device below is not allowed at first and it takes the later add
  // to move it to attaching.
  auto allow = std::make_shared<core::allow_list::AllowList>(std::nullopt, std::vector<core::allow_list::Entry>{});
  auto tracker = install(services, allow, core::control_plane::ControlPlane::create(home / "control.sock"));
  finish(tracker->handle_appeared(std::nullopt, 0x1a, 0x0955, 0x7523));

  finish(allow->add(0x0955, 0x7523, std::nullopt));  // the allow-list task offers it
  TestCall c("list_devices", nlohmann::json::object(), services.app);
  ASSERT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{usb::commands()}));
  auto reply = c.answer();
  ASSERT_TRUE(reply.ok) << reply.body;
  // The allow-list task works on its own time, so the state is polled, up to 1000 times 10 ms,
  // about ten seconds, before the final check decides.
  for (int i = 0; i < 1000 && tracker->devices().at(0).attachment != core::models::AttachmentState::Attaching; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tracker->devices().at(0).attachment, core::models::AttachmentState::Attaching);
}

TEST(UsbCommandsState, FailWhenTheTrackerIsNotManaged) {
  for (const char* command : {"list_devices", "get_pending_twiddle", "usb_retry_attach"}) {
    // The argument is valid for the retry and ignored by the other two, so the missing state is
    // the one cause of failure.
    TestCall c(command, {{"locationId", 1}}, test_support::test_app());
    ASSERT_TRUE(commands::invoke_handler(c.invocation, commands::CommandTable{usb::commands()})) << command;
    auto reply = c.answer();
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.body, fmt::format("state not managed for field `state` on command `{}`. You must call "
                                      "`.manage()` before using this command",
                                      command));
  }
}

}  // namespace
}  // namespace app::usb
