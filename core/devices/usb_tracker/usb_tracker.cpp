/*
 * Follows USB devices by location id from arrival to attachment. Host arrivals and removals, the
 * agent's messages, allow-list changes and retries all edit the records under `devices_mu_`, and
 * the result is published as one sorted list. Allowed devices are offered to the agent over the
 * control plane, and its answers move the record on. `announced` remembers that a device was
 * offered and so decides who may offer or withdraw it next. Beside this there is a single slot for
 * a pending re-plug request, guarded by `twiddle_mu_` and emptied by an arrival, a time limit or a
 * newer request.
 */
#include "core/devices/usb_tracker/usb_tracker.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "core/foundation/time/utc_time.hpp"

namespace core::usb_tracker {

namespace cp = core::control_plane;
using models::AttachmentState;

namespace {

// Stops at 4294967295 instead of wrapping to 0, the value a successful attach writes.
std::uint32_t plus_one_saturating(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Unique for each pair: the product fills the low 16 bits, so 0x0403 and 0x6001 give 0x04036001,
// and the largest pair just fits in 32 bits.
std::uint32_t key_of(std::uint16_t vid, std::uint16_t pid) { return std::uint32_t{vid} * 65536u + pid; }

// A snapshot, so that one pass over the records judges all of them by the same list, with one hash
// lookup each.
std::unordered_set<std::uint32_t> allowed_keys(const allow_list::AllowList& allow) {
  std::unordered_set<std::uint32_t> keys;
  for (const auto& e : allow.entries()) keys.insert(key_of(e.vid, e.pid));
  return keys;
}

// A fresh attach attempt: Attaching since `now`, nothing reported yet.
void begin_attempt(DeviceRecord& r, time::UtcTime now, std::uint32_t count) {
  r.attachment = AttachmentState::Attaching;
  r.vm_dev_paths.clear();
  r.container_dev_paths.clear();
  r.last_transition = now;
  r.attaching_since = now;
  r.attach_attempt_count = count;
  r.last_attach_error.reset();
  // Set before the offer is really sent, so that a delayed offer waking up in between sees it and
  // gives up.
  r.announced = true;
}

}  // namespace

// The tracker must be owned by a shared pointer, because the tasks it starts take one from
// `shared_from_this`.
std::shared_ptr<UsbTracker> UsbTracker::create(std::shared_ptr<allow_list::AllowList> allow,
                                               std::shared_ptr<cp::ControlPlane> control, Timings timings) {
  return std::make_shared<UsbTracker>(std::move(allow), std::move(control), timings);
}

UsbTracker::UsbTracker(std::shared_ptr<allow_list::AllowList> allow, std::shared_ptr<cp::ControlPlane> control,
                       Timings timings)
    : allow_(std::move(allow)), control_(std::move(control)), timings_(timings) {}

// Returns the list last published, not the records themselves, so a change still under way does
// not show.
std::vector<DeviceRecord> UsbTracker::devices() const { return devices_tx_.borrow(); }

rt::Watch<std::vector<DeviceRecord>>::Receiver UsbTracker::subscribe_devices() const {
  return devices_tx_.subscribe();
}

// An empty value means there is nothing to show the user, not that no request is pending: after an
// unplug the banner is cleared while the request waits on.
rt::Watch<std::optional<PendingTwiddle>>::Receiver UsbTracker::subscribe_pending_twiddle() const {
  return twiddle_tx_.subscribe();
}

// A run already in progress holds its own pointer to the earlier hook and finishes with it.
void UsbTracker::set_pre_attach_hook(std::shared_ptr<UsbPreAttachHook> hook) {
  std::lock_guard lock(hook_mu_);
  pre_attach_hook_ = std::move(hook);
}

// Under the records' lock, so that lists are published in the order of the
// changes: a list copied before a change is never published after it.
void UsbTracker::publish_locked() {
  std::vector<DeviceRecord> list;
  list.reserve(records_.size());
  for (const auto& [loc, record] : records_) list.push_back(record);
  // Sorted so that a reader sees a stable order whatever order the map yields.
  std::sort(list.begin(), list.end(),
            [](const DeviceRecord& a, const DeviceRecord& b) { return a.location_id < b.location_id; });
  devices_tx_.send(std::move(list));
}

rt::Task<void> UsbTracker::replace(DeviceRecord record) {
  auto guard = co_await devices_mu_.lock();
  records_.insert_or_assign(record.location_id, std::move(record));
  publish_locked();
}

// Publishes the records as they are now. Used after a round of sends, during which other tasks may
// have changed them.
rt::Task<void> UsbTracker::collect_and_publish() {
  auto guard = co_await devices_mu_.lock();
  publish_locked();
}

rt::Task<void> UsbTracker::run_pre_attach_hook(std::uint64_t location_id, std::uint16_t vid, std::uint16_t pid) {
  std::shared_ptr<UsbPreAttachHook> hook;
  {
    // The pointer is copied out and the lock dropped before the wait: a plain mutex must not be
    // held while a coroutine is suspended, and the copy keeps the hook alive if it is replaced
    // meanwhile.
    std::lock_guard lock(hook_mu_);
    hook = pre_attach_hook_;
  }
  if (hook) co_await hook->before_attach(location_id, vid, pid);
}

// Takes the record by value, so the coroutine owns its copy and later changes to the map do not
// reach a send in progress.
rt::Task<void> UsbTracker::offer(DeviceRecord record) {
  auto message = cp::Outbound::device_available(record);
  co_await control_->send(std::move(message));
}

// Sends the message only. Updating the record, and deciding from `announced` whether a withdrawal
// is due, is up to the caller.
rt::Task<void> UsbTracker::withdraw(std::uint64_t location_id) {
  auto message = cp::Outbound::device_gone(location_id);
  co_await control_->send(std::move(message));
}

// An arrival takes one of four ways. A device already offered changes nothing; one that is not
// allowed is only listed; an allowed one is offered at once; but if the location last held a
// different vendor or product, even one since gone, the offer is left to `renumeration_defer`. So
// 0955:7023 returning as 0955:7321 on the same port is delayed, and returning as 0955:7023 is not.
rt::Task<void> UsbTracker::handle_appeared(std::optional<std::string> product_name, std::uint64_t location_id,
                                           std::uint16_t vid, std::uint16_t pid) {
  const auto now = time::now();
  const bool allowed = allow_->contains(vid, pid);
  std::optional<DeviceRecord> existing;
  {
    // Works on a copy, so that the lock is not held while the hook runs further down.
    auto guard = co_await devices_mu_.lock();
    if (auto it = records_.find(location_id); it != records_.end()) existing = it->second;
  }
  // This arrival answers the re-plug request pending as it is seen; one
  // made while it is being handled (after its row may already show) waits
  // for the next arrival.
  auto request = take_twiddle_waiter();
  // Moves the request out, so it is called once on each way through the function. With no request
  // pending it does nothing.
  auto answer_request = [&] {
    answer_twiddle(std::move(request), "manual", fmt::format("device appeared at loc=0x{:x} vid={:04x}", location_id, vid));
  };
  // The same device reported again (udev's enumeration and its monitor both
  // saw it, or one plug came as two events): it is already offered, but a
  // re-plug request waiting for a device is answered all the same.
  if (existing && existing->announced && existing->attachment != AttachmentState::Gone && existing->vid == vid &&
      existing->pid == pid) {
    answer_request();
    co_return;
  }

  const bool re_enumerated = existing && (existing->vid != vid || existing->pid != pid);
  DeviceRecord record;
  record.location_id = location_id;
  record.vid = vid;
  record.pid = pid;
  record.product_name = std::move(product_name);
  // These belong to the location and outlive a change of device there. The error, by contrast, is
  // not carried over, and the attempt count starts again.
  if (existing) {
    record.vm_dev_paths = existing->vm_dev_paths;
    record.container_dev_paths = existing->container_dev_paths;
    record.first_seen = existing->first_seen;
  } else {
    record.first_seen = now;
  }
  record.last_transition = now;

  if (allowed) {
    record.attachment = AttachmentState::Attaching;
    record.attaching_since = now;
    record.attach_attempt_count = 1;
    if (re_enumerated) {
      co_await replace(std::move(record));
      // The task gets its own shared pointer, so the tracker lives at least until the delay is
      // over.
      rt::spawn(renumeration_defer(shared_from_this(), location_id, vid, pid));
    } else {
      co_await run_pre_attach_hook(location_id, vid, pid);
      // Offered under the lock, like the delayed offer: the agent's answer
      // waits for the lock, so it cannot arrive before its record.
      // The list shows the offer before the agent can act on it.
      auto guard = co_await devices_mu_.lock();
      record.announced = true;
      records_.insert_or_assign(location_id, record);
      publish_locked();
      co_await offer(std::move(record));
    }
  } else {
    co_await replace(std::move(record));
  }

  // Answered last, when the new row is already published, so whoever asked can find the device in
  // the list.
  answer_request();
}

// Sleeps and runs the hook without the lock, so the record may have changed by the time it is
// locked. The ids passed in are compared with it to recognise the arrival this task was started
// for.
rt::Task<void> UsbTracker::renumeration_defer(std::shared_ptr<UsbTracker> self, std::uint64_t location_id,
                                              std::uint16_t vid, std::uint16_t pid) {
  co_await rt::sleep_for(self->timings_.renumeration_defer);
  co_await self->run_pre_attach_hook(location_id, vid, pid);
  {
    auto guard = co_await self->devices_mu_.lock();
    auto it = self->records_.find(location_id);
    // Gone, changed identity again, answered meanwhile, or already offered
    // by a hello, an allow-list change, a retry or a repeated arrival.
    if (it == self->records_.end() || it->second.vid != vid || it->second.pid != pid ||
        it->second.attachment != AttachmentState::Attaching || it->second.announced)
      co_return;
    it->second.announced = true;
    it->second.last_transition = time::now();
    self->publish_locked();
    // Still under the lock, so the agent's answer cannot be applied before the offer has gone out.
    co_await self->offer(it->second);
  }
}

// The record is marked Gone, not erased, so a later arrival at this location can take over its
// history. `announced` also stays set, which lets the next hello repeat the withdrawal.
rt::Task<void> UsbTracker::handle_terminated(std::uint64_t location_id) {
  const auto now = time::now();
  bool was_offered = false;
  {
    auto guard = co_await devices_mu_.lock();
    auto it = records_.find(location_id);
    if (it == records_.end()) co_return;
    was_offered = it->second.announced;
    it->second.attachment = AttachmentState::Gone;
    it->second.last_transition = now;
    publish_locked();
  }
  if (was_offered) co_await withdraw(location_id);

  // The user has unplugged: the banner goes; the request waits on for the
  // next arrival or its time limit.
  std::lock_guard lock(twiddle_mu_);
  if (twiddle_waiter_) twiddle_tx_.send(std::nullopt);
}

// A hello and a re-plug request concern no single record and are dealt with first. The other
// messages are matched to a record by location and then set its state.
rt::Task<void> UsbTracker::apply_inbound(cp::Inbound message) {
  if (std::holds_alternative<cp::Hello>(message.value)) {
    co_await resync_to_agent();
    co_return;
  }
  if (auto* request = std::get_if<cp::RequestTwiddle>(&message.value)) {
    request_twiddle(request->request_id, std::move(request->loc_hint));
    co_return;
  }

  const auto now = time::now();
  // Reads `loc` from whichever message type is held. The check is made at compile time, so types
  // without that member are accepted too and yield 0.
  const std::uint64_t loc = std::visit(
      [](const auto& m) -> std::uint64_t {
        if constexpr (requires { m.loc; }) {
          return m.loc;
        } else {
          return 0;
        }
      },
      message.value);
  {
    auto guard = co_await devices_mu_.lock();
    auto it = records_.find(loc);
    // A late answer about a device that has been unplugged must not bring its record back to life.
    if (it == records_.end() || it->second.attachment == AttachmentState::Gone) co_return;
    DeviceRecord& r = it->second;
    if (auto* m = std::get_if<cp::Attached>(&message.value)) {
      r.attachment = AttachmentState::AttachedToVm;
      r.vm_dev_paths = std::move(m->dev_paths);
      // Success resets the count, so the next retry is attempt 1 again. An error leaves it alone:
      // a failure on attempt 1 is followed by attempt 2.
      r.attach_attempt_count = 0;
      r.last_attach_error.reset();
    } else if (auto* m = std::get_if<cp::ContainerVisible>(&message.value)) {
      r.attachment = AttachmentState::ContainerVisible;
      r.container_dev_paths = std::move(m->dev_paths);
      r.attach_attempt_count = 0;
      r.last_attach_error.reset();
    } else if (auto* m = std::get_if<cp::AttachError>(&message.value)) {
      r.attachment = AttachmentState::Error;
      r.last_attach_error = std::move(m->error);
    } else if (std::holds_alternative<cp::Detached>(message.value)) {
      // `announced` stays set, so an allow-list change does not offer the device again by itself;
      // a retry or a hello does.
      r.attachment = AttachmentState::AvailableOnHost;
    }
    r.last_transition = now;
    publish_locked();
  }
}

// Only one request can be pending. If request 8 comes while 7 waits, 7 is answered "failed" with
// "superseded by request_id=8", and 8 takes the slot.
void UsbTracker::request_twiddle(std::uint64_t request_id, std::optional<std::string> loc_hint) {
  std::optional<TwiddleWaiter> earlier;
  {
    std::lock_guard lock(twiddle_mu_);
    earlier.swap(twiddle_waiter_);
  }
  if (earlier) {
    // The timer resolves whatever request is in the slot and knows no id, so one left running
    // could end the new request early.
    earlier->timer.abort();
    earlier->reply.send(Reply{"failed", fmt::format("superseded by request_id={}", request_id)});
    earlier.reset();
  }

  // The sending half goes into the slot and the receiving half to `twiddle_reply`, so whoever
  // empties the slot can answer without knowing about the control plane.
  auto channel = rt::oneshot<Reply>();
  const auto created_at = time::now();
  auto timer = rt::spawn_abortable(twiddle_timer(shared_from_this()));
  {
    // Stored and shown together: a device arriving at any moment either
    // finds the request and hides it, or comes before both.
    std::lock_guard lock(twiddle_mu_);
    twiddle_waiter_ = TwiddleWaiter{
        .loc_hint = loc_hint, .timer = timer, .request_id = request_id, .reply = std::move(channel.first)};
    twiddle_tx_.send(
        PendingTwiddle{.request_id = request_id, .loc_hint = std::move(loc_hint), .created_at = created_at});
  }
  // Runs as its own task, because this function does not suspend. It is given the control plane
  // and not the tracker, so a waiting reply does not keep the tracker alive.
  rt::spawn(twiddle_reply(control_, std::move(channel.second), request_id));
}

rt::Task<void> UsbTracker::twiddle_timer(std::shared_ptr<UsbTracker> self) {
  co_await rt::sleep_for(self->timings_.twiddle_timeout);
  // Whole seconds, rounded down: a limit of 1500 ms is reported as 1s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(self->timings_.twiddle_timeout).count();
  self->resolve_twiddle_if_pending(fmt::format("no device re-enumeration within {}s", seconds), "failed");
}

rt::Task<void> UsbTracker::twiddle_reply(std::shared_ptr<cp::ControlPlane> control, rt::OneshotReceiver<Reply> rx,
                                         std::uint64_t request_id) {
  auto answer = co_await rx.recv();
  // No answer means the sending half was destroyed unused; the agent still gets a result for its
  // request.
  auto message = answer ? cp::Outbound::twiddle_result(request_id, std::move(answer->first), std::move(answer->second))
                        : cp::Outbound::twiddle_result(request_id, "failed", "waiter dropped");
  co_await control->send(std::move(message));
}

// Takes the detail first and the status second, the reverse of `answer_twiddle`. Both are strings,
// so a mix-up would compile.
void UsbTracker::resolve_twiddle_if_pending(std::string detail, std::string status) {
  answer_twiddle(take_twiddle_waiter(), std::move(status), std::move(detail));
}

// Emptying the slot under the lock settles who answers: if an arrival and the time limit meet, one
// gets the request and the other gets nothing. The banner is cleared in the same step.
std::optional<UsbTracker::TwiddleWaiter> UsbTracker::take_twiddle_waiter() {
  std::optional<TwiddleWaiter> waiter;
  std::lock_guard lock(twiddle_mu_);
  waiter.swap(twiddle_waiter_);
  if (!waiter) return waiter;
  // Its time limit no longer applies (nor reaches a later request).
  waiter->timer.abort();
  twiddle_tx_.send(std::nullopt);
  return waiter;
}

void UsbTracker::answer_twiddle(std::optional<TwiddleWaiter> waiter, std::string status, std::string detail) {
  if (!waiter) return;
  waiter->reply.send(Reply{std::move(status), std::move(detail)});
}

// A hello is treated as coming from an agent that knows of no devices, so every allowed device
// still present is offered again, even one already attached. Its state returns to Attaching and
// its count goes up by one.
rt::Task<void> UsbTracker::resync_to_agent() {
  const auto keys = allowed_keys(*allow_);
  const auto now = time::now();
  std::vector<std::uint64_t> to_withdraw;
  std::vector<DeviceRecord> to_offer;
  {
    auto guard = co_await devices_mu_.lock();
    for (auto& [loc, r] : records_) {
      if (r.attachment == AttachmentState::Gone) {
        // Its withdrawal may have been sent while nobody listened.
        if (r.announced) {
          to_withdraw.push_back(loc);
          // Cleared so that the next hello does not withdraw the same device again.
          r.announced = false;
        }
        continue;
      }
      // A device being detached, or no longer allowed, keeps its record as it is.
      if (r.attachment == AttachmentState::Detaching || !keys.contains(key_of(r.vid, r.pid))) continue;
      begin_attempt(r, now, plus_one_saturating(r.attach_attempt_count));
      to_offer.push_back(r);
    }
    // The list shown says what the agent is about to be told, before it is.
    publish_locked();
  }
  // The lists were filled under the lock and are sent after it is released, so the agent's answers
  // can be applied while later messages are still going out.
  for (auto loc : to_withdraw) co_await withdraw(loc);
  for (auto& r : to_offer) co_await offer(std::move(r));
  co_await collect_and_publish();
}

// Compares what is allowed with what was announced and acts only where they differ. A device newly
// allowed is offered as attempt 1, one no longer allowed is withdrawn, and a device present under
// both the old and the new list is left undisturbed.
rt::Task<void> UsbTracker::apply_allow_list_change() {
  const auto keys = allowed_keys(*allow_);
  const auto now = time::now();
  std::vector<DeviceRecord> to_offer;
  std::vector<std::uint64_t> to_withdraw;
  {
    auto guard = co_await devices_mu_.lock();
    for (auto& [loc, r] : records_) {
      if (r.attachment == AttachmentState::Gone) continue;
      const bool allowed = keys.contains(key_of(r.vid, r.pid));
      if (allowed && !r.announced) {
        // This also catches a device whose delayed offer is still waiting; that task then finds it
        // announced and stops.
        begin_attempt(r, now, 1);
        to_offer.push_back(r);
      } else if (!allowed && r.announced) {
        to_withdraw.push_back(loc);
        // The device is still plugged in, so it returns to the host's side instead of becoming
        // Gone.
        r.attachment = AttachmentState::AvailableOnHost;
        r.announced = false;
        r.vm_dev_paths.clear();
        r.container_dev_paths.clear();
        r.last_transition = now;
        r.attaching_since.reset();
        r.last_attach_error.reset();
        r.attach_attempt_count = 0;
      }
    }
    publish_locked();
  }
  // All hooks finish before the first offer goes out.
  for (const auto& r : to_offer) co_await run_pre_attach_hook(r.location_id, r.vid, r.pid);
  for (auto& r : to_offer) co_await offer(std::move(r));
  for (auto loc : to_withdraw) co_await withdraw(loc);
  co_await collect_and_publish();
}

rt::Task<void> UsbTracker::retry_attach(std::uint64_t location_id) {
  const auto now = time::now();
  bool was_offered = false;
  DeviceRecord copy;
  {
    auto guard = co_await devices_mu_.lock();
    auto it = records_.find(location_id);
    if (it == records_.end() || it->second.attachment == AttachmentState::Gone) co_return;
    // Read before `begin_attempt`, which sets the flag to true in any case.
    was_offered = it->second.announced;
    begin_attempt(it->second, now, plus_one_saturating(it->second.attach_attempt_count));
    copy = it->second;
  }
  co_await run_pre_attach_hook(copy.location_id, copy.vid, copy.pid);
  // The order matters: a withdrawal sent after the new offer would take it back again.
  if (was_offered) co_await withdraw(location_id);
  co_await offer(std::move(copy));
  co_await collect_and_publish();
}

// Messages are applied one at a time in the order received, each finished before the next is read.
// A closed channel ends the task; a result that is neither closed nor a message is passed over.
rt::Task<void> UsbTracker::run_message_task(std::shared_ptr<UsbTracker> self,
                                            rt::Broadcast<cp::Inbound>::Receiver rx) {
  for (;;) {
    auto received = co_await rx.recv();
    if (std::holds_alternative<rt::Closed>(received)) co_return;
    if (auto* message = std::get_if<cp::Inbound>(&received)) co_await self->apply_inbound(std::move(*message));
  }
}

// Only the fact of a change is used: the handler reads the allow list itself, so several quick
// changes can be covered by one pass. The task ends when `changed` reports false.
rt::Task<void> UsbTracker::run_allow_list_task(std::shared_ptr<UsbTracker> self,
                                               rt::Watch<std::vector<allow_list::Entry>>::Receiver rx) {
  for (;;) {
    auto changed = co_await rx.changed();
    if (!changed) co_return;
    co_await self->apply_allow_list_change();
  }
}

}  // namespace core::usb_tracker
