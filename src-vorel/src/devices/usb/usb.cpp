/*
 * Answers the pages' USB commands from one tracker and pushes that tracker's changes to them as
 * events. A queried value and its event go through the same payload function, so both have one
 * shape. The tracker is shared through the managed state: install registers it there, starts the
 * two bridges and then spawns the tasks that feed it, while every command looks it up again per
 * call. The Reader at the end turns a location argument, number or text, into the 64-bit value
 * that a retry takes.
 */
#include "devices/usb/usb.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bridges/bridges.hpp"
#include "core/devices/allow_list/allow_list.hpp"
#include "core/devices/control_plane/control_plane.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/models/pending_twiddle.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/devices/usb_tracker/usb_tracker.hpp"
#include "foundation/services/services.hpp"
#include "devices/usb/app_state.hpp"
#include "devices/usb/device_view.hpp"

namespace app::usb {

using core::models::DeviceRecord;
using core::models::PendingTwiddle;
using core::usb_tracker::UsbTracker;
using nlohmann::ordered_json;

namespace {

constexpr commands::Command kCommands[] = {
    {.name = "list_devices", .task = list_devices},
    {.name = "get_pending_twiddle", .task = get_pending_twiddle},
    {.name = "usb_retry_attach", .task = usb_retry_attach},
};

// Fails the command when the state was never registered, before any argument is looked at.
std::shared_ptr<UsbTracker> tracker_of(const commands::Call& call) {
  return call.state<UsbAppState>("state")->tracker;
}

ordered_json devices_payload(const std::vector<DeviceRecord>& records) {
  return views_of(records, core::time::now());
}

ordered_json twiddle_payload(const std::optional<PendingTwiddle>& pending) {
  return pending ? ordered_json(*pending) : ordered_json(nullptr);
}

}  // namespace

core::rt::Task<ordered_json> list_devices(commands::Call call) {
  auto tracker = tracker_of(call);
  co_return devices_payload(tracker->devices());
}

core::rt::Task<ordered_json> get_pending_twiddle(commands::Call call) {
  auto tracker = tracker_of(call);
  auto rx = tracker->subscribe_pending_twiddle();
  co_return twiddle_payload(rx.borrow());
}

core::rt::Task<ordered_json> usb_retry_attach(commands::Call call) {
  auto tracker = tracker_of(call);
  const auto location = call.args.required<LocationIdArg>("locationId");
  co_await tracker->retry_attach(location.value);
  co_return nullptr;
}

commands::CommandList commands() { return kCommands; }

void forward_changes(bridges::Emit emit, const std::shared_ptr<UsbTracker>& tracker) {
  bridges::forward_latest<std::vector<DeviceRecord>>(std::move(emit), "usb-devices-changed",
                                                     tracker->subscribe_devices(), devices_payload);
}

void forward_pending_twiddle(bridges::Emit emit, const std::shared_ptr<UsbTracker>& tracker) {
  bridges::forward_latest<std::optional<PendingTwiddle>>(std::move(emit), "pending-twiddle-changed",
                                                         tracker->subscribe_pending_twiddle(), twiddle_payload);
}

std::shared_ptr<UsbTracker> install(Services& s, std::shared_ptr<core::allow_list::AllowList> allow,
                                    std::shared_ptr<core::control_plane::ControlPlane> control) {
  auto tracker = UsbTracker::create(allow, control);
  s.app.manage(std::make_shared<UsbAppState>(UsbAppState{tracker}));
  forward_changes(s.emit, tracker);
  forward_pending_twiddle(s.emit, tracker);
  // Spawned after both bridges, whose first emit happens inside the calls above, so the pages get
  // the starting values before these tasks feed in anything.
  core::rt::spawn(UsbTracker::run_message_task(tracker, control->subscribe()));
  core::rt::spawn(UsbTracker::run_allow_list_task(tracker, allow->subscribe()));
  return tracker;
}

}  // namespace app::usb

namespace core::json {

app::usb::LocationIdArg Reader<app::usb::LocationIdArg>::read(const nlohmann::json& v) {
  constexpr std::string_view kExpected = "a location id (a u64 number, or its decimal or \"0x\" hexadecimal text)";
  // Numbers go to the plain u64 reader, so a negative one fails with that reader's own text and
  // not with kExpected.
  if (v.is_number()) return {Reader<std::uint64_t>::read(v)};
  if (!v.is_string()) throw invalid_type(v, kExpected);
  std::string_view text = v.get_ref<const std::string&>();
  int base = 10;
  // Only the lower-case prefix switches the base: "0x1a" leaves "1a" and reads as 26, while "0XFF"
  // stays decimal and fails because parsing stops at the X.
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  // from_chars takes no sign and no blank for an unsigned type; the whole
  // rest must be digits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // A value beyond 64 bits sets ec, and text after the digits leaves end short: "26 " stops after
  // two of its three characters.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) throw invalid_value(v, kExpected);
  return {value};
}

}  // namespace core::json
