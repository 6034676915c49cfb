// The pages' side of USB passthrough: the device list, the pending re-plug
// request and the retry of one device, as commands and as the events
// "usb-devices-changed" (array of DeviceView) and "pending-twiddle-changed"
// (PendingTwiddle or null). The state belongs to the UsbTracker.
//
//   auto tracker = usb::install(services, allow_list, control_plane);
//   // then start the udev monitor with tracker->handle_appeared / handle_terminated
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::allow_list {
class AllowList;
}
namespace core::control_plane {
class ControlPlane;
}
namespace core::usb_tracker {
class UsbTracker;
}
namespace app {
class Services;
}

namespace app::usb {

// The `locationId` argument: a JSON number within u64, or a text holding the
// id in decimal or as "0x" and hexadecimal digits (what a page sends for ids
// its numbers cannot hold).
struct LocationIdArg {
  std::uint64_t value = 0;
};

// Task commands reading UsbAppState; none fails but for its arguments.
// list_devices: the views of the tracker's list, one `now` for all.
core::rt::Task<nlohmann::ordered_json> list_devices(commands::Call call);
// get_pending_twiddle: the pending re-plug request, or null.
core::rt::Task<nlohmann::ordered_json> get_pending_twiddle(commands::Call call);
// usb_retry_attach {locationId}: null once the tracker has retried (an
// unknown or unplugged location also answers null).
core::rt::Task<nlohmann::ordered_json> usb_retry_attach(commands::Call call);

commands::CommandList commands();

// Emit "usb-devices-changed" / "pending-twiddle-changed" with the current
// value at once, then with every newly published value (coalesced) for as
// long as the tracker lives.
void forward_changes(bridges::Emit emit, const std::shared_ptr<core::usb_tracker::UsbTracker>& tracker);
void forward_pending_twiddle(bridges::Emit emit, const std::shared_ptr<core::usb_tracker::UsbTracker>& tracker);

// Creates the tracker over the shared allow list and control plane,
// registers UsbAppState, starts both bridges, then the tracker's message
// task and its allow-list task. Returns the tracker, which the udev monitor
// feeds; start that monitor after this.
std::shared_ptr<core::usb_tracker::UsbTracker> install(Services& services,
                                                       std::shared_ptr<core::allow_list::AllowList> allow,
                                                       std::shared_ptr<core::control_plane::ControlPlane> control);

}  // namespace app::usb

namespace core::json {
template <>
struct Reader<app::usb::LocationIdArg> {
  static app::usb::LocationIdArg read(const nlohmann::json& v);
};
}  // namespace core::json
