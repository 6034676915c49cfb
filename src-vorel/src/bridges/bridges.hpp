// Tasks that carry what long-lived objects publish to the pages or to another
// object. Each one holds only what it was started with and keeps no state
// between items.
//
//   rt::spawn(bridges::forward_logged_events(app, ring->subscribe()));
//   rt::spawn(bridges::forward_vm_log_to_ring(supervisor->subscribe_log(), ring));
//
// The emitting tasks are written over an `Emit` callback; the overloads that
// take the application emit to every window through it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events_ring/events_ring.hpp"
#include "core/models/logged_event.hpp"
#include "core/rt/broadcast.hpp"
#include "core/rt/runtime.hpp"
#include "vorel/app/app.hpp"

namespace app::bridges {

// Sends one named event with its JSON payload to the pages.
using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// An Emit to every window of `app`; a failure to emit is dropped.
Emit emitter_of(vorel::App app);

using LogReceiver = core::rt::Broadcast<core::models::LoggedEvent>::Receiver;

// Emits "event-logged" with the LogEventView of every entry received. Items
// lost by falling behind are skipped silently; ends when the channel closes.
core::rt::Task<void> forward_logged_events(Emit emit, LogReceiver rx);
core::rt::Task<void> forward_logged_events(vorel::App app, LogReceiver rx);

// Pushes every entry received into `ring`, unchanged and in order. Items lost
// by falling behind are skipped silently; ends when the channel closes.
core::rt::Task<void> forward_vm_log_to_ring(LogReceiver rx, std::shared_ptr<core::events_ring::EventsRing> ring);

}  // namespace app::bridges
