// The one owner of what the desktop knows of host USB devices and of their
// passthrough into the VM: one DeviceRecord per bus location (never removed
// while the process runs), offered to the in-VM agent when the allow list
// admits it, changed by the agent's reports, and the agent's re-plug
// requests ("twiddles") relayed to the user and answered.
//
//   auto tracker = UsbTracker::create(allow, control);
//   rt::spawn(UsbTracker::run_message_task(tracker, control->subscribe()));
//   rt::spawn(UsbTracker::run_allow_list_task(tracker, allow->subscribe()));
//   co_await tracker->handle_appeared("Pico", loc, 0x2e8a, 0x0003);  // from udev
//   auto rx = tracker->subscribe_devices();   // the records, by location id
//
// Offers (`device_available`), withdrawals (`device_gone`) and answers
// (`twiddle_result`) go through ControlPlane::send and are fire-and-forget:
// a record changes whether or not the agent was reached, and the agent's
// next `hello` re-offers every allowed device and withdraws every unplugged
// one it was offered. Each record is offered once until it is withdrawn: a
// repeated arrival of an offered device sends nothing, and the delayed offer
// of a device that changed identity on its port is skipped when something
// offered it meanwhile.
//
// No operation fails, logs or writes files. The records, the re-plug waiter
// and the hook slot have separate locks, never two held at once. The offer
// of an arriving device is written while holding the records' lock, so the
// agent's answer, applied under the same lock, always finds its record; and
// the list is published under that lock, so lists go out in the order of
// the changes (the last one published is always current).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/devices/allow_list/allow_list.hpp"
#include "core/devices/control_plane/control_plane.hpp"
#include "core/foundation/models/device_record.hpp"
#include "core/foundation/models/pending_twiddle.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/oneshot.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/task_handle.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::usb_tracker {

using models::DeviceRecord;
using models::PendingTwiddle;

// Something to run before each offer of a device that arrived, came onto
// the allow list or was retried (not before the re-offers of a `hello`).
// Nothing in this program installs one.
class UsbPreAttachHook {
 public:
  virtual ~UsbPreAttachHook() = default;
  virtual rt::Task<void> before_attach(std::uint64_t location_id, std::uint16_t vid, std::uint16_t pid) = 0;
};

struct Timings {
  // How long a device that re-enumerated with other ids waits before it is
  // offered.
  rt::Duration renumeration_defer = std::chrono::milliseconds(1500);
  // How long a re-plug request waits for a device to arrive.
  rt::Duration twiddle_timeout = std::chrono::seconds(120);
};

class UsbTracker : public std::enable_shared_from_this<UsbTracker> {
 public:
  static std::shared_ptr<UsbTracker> create(std::shared_ptr<allow_list::AllowList> allow,
                                            std::shared_ptr<control_plane::ControlPlane> control,
                                            Timings timings = {});

  // A copy of the last published list, sorted by location id.
  std::vector<DeviceRecord> devices() const;
  // Receivers that have seen the current value.
  rt::Watch<std::vector<DeviceRecord>>::Receiver subscribe_devices() const;
  rt::Watch<std::optional<PendingTwiddle>>::Receiver subscribe_pending_twiddle() const;

  // Fills the slot consulted before offers (null empties it).
  void set_pre_attach_hook(std::shared_ptr<UsbPreAttachHook> hook);

  // The udev monitor's events.
  rt::Task<void> handle_appeared(std::optional<std::string> product_name, std::uint64_t location_id,
                                 std::uint16_t vid, std::uint16_t pid);
  rt::Task<void> handle_terminated(std::uint64_t location_id);
  // One message of the agent.
  rt::Task<void> apply_inbound(control_plane::Inbound message);
  // On `hello`: withdraws every unplugged device still offered, re-offers
  // every allowed one that is not unplugged or detaching.
  rt::Task<void> resync_to_agent();
  // Offers what the allow list now admits and withdraws what it no longer does.
  rt::Task<void> apply_allow_list_change();
  // Offers the device again (withdrawing it first when it was offered),
  // whatever the allow list says; a location unknown or unplugged is ignored.
  rt::Task<void> retry_attach(std::uint64_t location_id);

  // Applies every message of `rx` until the broadcast closes; messages lost
  // by falling behind are skipped.
  static rt::Task<void> run_message_task(std::shared_ptr<UsbTracker> self,
                                         rt::Broadcast<control_plane::Inbound>::Receiver rx);
  // Applies every change of the allow list after the one `rx` has seen,
  // until the list's sender is gone.
  static rt::Task<void> run_allow_list_task(std::shared_ptr<UsbTracker> self,
                                            rt::Watch<std::vector<allow_list::Entry>>::Receiver rx);

  UsbTracker(std::shared_ptr<allow_list::AllowList> allow, std::shared_ptr<control_plane::ControlPlane> control,
             Timings timings);

 private:
  using Reply = std::pair<std::string, std::optional<std::string>>;  // status, detail
  struct TwiddleWaiter {
    std::optional<std::string> loc_hint;
    rt::TaskHandle timer;
    std::uint64_t request_id = 0;
    rt::OneshotSender<Reply> reply;
  };

  void publish_locked();
  rt::Task<void> replace(DeviceRecord record);
  rt::Task<void> collect_and_publish();
  rt::Task<void> run_pre_attach_hook(std::uint64_t location_id, std::uint16_t vid, std::uint16_t pid);
  rt::Task<void> offer(DeviceRecord record);
  rt::Task<void> withdraw(std::uint64_t location_id);
  void request_twiddle(std::uint64_t request_id, std::optional<std::string> loc_hint);
  void resolve_twiddle_if_pending(std::string detail, std::string status);
  // The pending request, taken out (its banner hidden); answered apart.
  std::optional<TwiddleWaiter> take_twiddle_waiter();
  static void answer_twiddle(std::optional<TwiddleWaiter> waiter, std::string status, std::string detail);

  static rt::Task<void> renumeration_defer(std::shared_ptr<UsbTracker> self, std::uint64_t location_id,
                                           std::uint16_t vid, std::uint16_t pid);
  static rt::Task<void> twiddle_timer(std::shared_ptr<UsbTracker> self);
  static rt::Task<void> twiddle_reply(std::shared_ptr<control_plane::ControlPlane> control,
                                      rt::OneshotReceiver<Reply> rx, std::uint64_t request_id);

  const std::shared_ptr<allow_list::AllowList> allow_;
  const std::shared_ptr<control_plane::ControlPlane> control_;
  const Timings timings_;

  rt::AsyncMutex devices_mu_;  // guards records_; the delayed offer awaits a send under it
  std::unordered_map<std::uint64_t, DeviceRecord> records_;
  rt::Watch<std::vector<DeviceRecord>> devices_tx_{{}};
  rt::Watch<std::optional<PendingTwiddle>> twiddle_tx_{std::nullopt};

  std::mutex twiddle_mu_;  // guards the waiter; the pending request is published under it
  std::optional<TwiddleWaiter> twiddle_waiter_;

  std::mutex hook_mu_;
  std::shared_ptr<UsbPreAttachHook> pre_attach_hook_;
};

}  // namespace core::usb_tracker
