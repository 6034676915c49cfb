// The event log's area: the one EventsRing of the application (kept in
// events.log in the state directory), the command that lists it and the
// forwarder of "event-logged".
//
//   events::install(services);   // the ring, its managed state and its forwarder
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/bridges.hpp"
#include "foundation/commands/command.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app {
class Services;
}

namespace app::events {

struct EventsAppState {
  std::shared_ptr<core::events_ring::EventsRing> ring;
};

// Command `get_recent_events`: the ring's entries as a JSON array of
// LogEventView, oldest first. Reads EventsAppState.
core::rt::Task<nlohmann::ordered_json> get_recent_events(commands::Call call);

// Emits "event-logged" with the LogEventView of every entry received. Items
// lost by falling behind are skipped silently; ends when the channel closes.
core::rt::Task<void> forward_logged_events(bridges::Emit emit, bridges::LogReceiver rx);

commands::CommandList commands();

// Creates the ring with its log file, registers EventsAppState and starts
// the "event-logged" forwarder.
void install(Services& services);

}  // namespace app::events
