// Tasks that carry what long-lived objects publish to the pages or to another
// object. Each one holds only what it was started with and keeps no state
// between items.
//
//   bridges::forward_latest<VmState>(emit, "vm-state-changed", vm->subscribe(), view_of);
//   rt::spawn(bridges::forward_vm_log_to_ring(supervisor->subscribe_log(), ring));
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace app::bridges {

namespace detail {
template <typename T>
core::rt::Task<void> follow_latest(Emit emit, std::string event, typename core::rt::Watch<T>::Receiver rx,
                                   nlohmann::ordered_json (*payload)(const T&)) {
  while (auto value = co_await rx.changed()) emit_quietly(emit, event, payload(*value));
}
}  // namespace detail

// Emits `event` with the payload of the latest value at once, then starts the
// task that emits every newly published value (values published faster than
// the task runs are coalesced) until the sender is gone.
template <typename T>
void forward_latest(Emit emit, std::string event, typename core::rt::Watch<T>::Receiver rx,
                    nlohmann::ordered_json (*payload)(const T&)) {
  emit_quietly(emit, event, payload(rx.borrow_and_update()));
  core::rt::spawn(detail::follow_latest<T>(std::move(emit), std::move(event), std::move(rx), payload));
}

using LogReceiver = core::rt::Broadcast<core::models::LoggedEvent>::Receiver;

// Pushes every entry received into `ring`, unchanged and in order. Items lost
// by falling behind are skipped silently; ends when the channel closes.
core::rt::Task<void> forward_vm_log_to_ring(LogReceiver rx, std::shared_ptr<core::events_ring::EventsRing> ring);

}  // namespace app::bridges
