// Managed state of the USB area: the one shared tracker, registered once at
// start-up right after the tracker is created and looked up by the commands.
#pragma once

#include <memory>

namespace core::usb_tracker {
class UsbTracker;
}  // namespace core::usb_tracker

namespace app::usb {

struct UsbAppState {
  std::shared_ptr<core::usb_tracker::UsbTracker> tracker;
};

}  // namespace app::usb
