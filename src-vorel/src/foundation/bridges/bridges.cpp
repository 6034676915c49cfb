#include "foundation/bridges/bridges.hpp"

#include <exception>
#include <utility>
#include <variant>

namespace app::bridges {

Emit emitter_of(vorel::App app) {
  return [app = std::move(app)](std::string_view event, const nlohmann::ordered_json& payload) {
    try {
      app.emit(event, payload);
    } catch (const std::exception&) {
      // Dropped; the caller goes on.
    }
  };
}

void emit_quietly(const Emit& emit, std::string_view event, const nlohmann::ordered_json& payload) {
  try {
    emit(event, payload);
  } catch (const std::exception&) {
    // No page to take it, or a payload that cannot be sent: the next item
    // is handled normally.
  }
}

core::rt::Task<void> forward_vm_log_to_ring(LogReceiver rx, std::shared_ptr<core::events_ring::EventsRing> ring) {
  for (;;) {
    auto item = co_await rx.recv();
    if (std::holds_alternative<core::rt::Closed>(item)) co_return;
    if (auto* entry = std::get_if<core::models::LoggedEvent>(&item)) ring->push(std::move(*entry));
  }
}

}  // namespace app::bridges
