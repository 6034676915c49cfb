/*
 * Connects the event ring to the pages in two ways: a command lists what the ring holds now, and a
 * background task emits entries as they arrive. install makes the ring first, since the managed
 * state shares it and the forwarder subscribes to it.
 */
#include "services/events/events.hpp"

#include <variant>

#include "services/events/log_event_view.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "foundation/services/services.hpp"

namespace app::events {

core::rt::Task<nlohmann::ordered_json> get_recent_events(commands::Call call) {
  auto state = call.state<EventsAppState>("state");
  auto out = nlohmann::ordered_json::array();
  for (auto& view : ring_tail_views(*state->ring)) out.push_back(std::move(view));
  co_return out;
}

core::rt::Task<void> forward_logged_events(bridges::Emit emit, bridges::LogReceiver rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (std::holds_alternative<core::rt::Closed>(item)) co_return;
    auto* entry = std::get_if<core::models::LoggedEvent>(&item);
    if (!entry) continue;  // Lagged: go on with the oldest entry still held
    bridges::emit_quietly(emit, "event-logged", LogEventView::from_event(*entry));
  }
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "get_recent_events", .task = get_recent_events},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

void install(Services& s) {
  s.events = core::events_ring::EventsRing::create();
  s.events->set_log_file(pal::FsPaths().state_dir() / "events.log");
  s.app.manage(std::make_shared<EventsAppState>(EventsAppState{s.events}));
  // The task is given a receiver, not the ring itself, so it doesn't keep the ring alive; once the
  // ring goes, the channel closes and the loop ends.
  core::rt::spawn(forward_logged_events(s.emit, s.events->subscribe()));
}

}  // namespace app::events
