/*
 * Turns VM states and logged events into flat views, and the views into JSON objects whose keys
 * keep the order of assignment. For get_recent_events, ring_tail_views copies the managed ring's
 * entries and puts them in order, and to_json then renders each view. Both kinds of view format
 * times with the same function.
 */
#include "vm/views.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "vm/app_state.hpp"

namespace app::vm {

namespace {

using core::models::VmState;

// Indexed like VmState::Variant.
constexpr std::array<std::string_view, std::variant_size_v<VmState::Variant>> kKindNames = {
    "stopped", "starting", "running", "paused", "stopping", "error"};

// Entry ids are version-4 UUIDs; the pages always get the lower-case form.
std::string lower_ascii(std::string text) {
  // Changes only A to Z, whatever the locale; digits and hyphens stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

VmStateView VmStateView::from_state(const VmState& state) {
  // The name is picked by position, so a reordered variant needs the same change in kKindNames.
  // States without a branch below keep all three optional fields empty.
  VmStateView view{std::string(kKindNames[state.value.index()]), state.display_label(), {}, {}, {}};
  if (const auto* r = state.get_if<VmState::Running>()) {
    view.pid = r->pid;
    view.started_at = core::time::to_rfc3339_offset(r->started_at);
  } else if (const auto* p = state.get_if<VmState::Paused>()) {
    view.pid = p->pid;
    view.started_at = core::time::to_rfc3339_offset(p->started_at);
  } else if (const auto* e = state.get_if<VmState::Error>()) {
    view.message = e->message;
  }
  return view;
}

LogEventView LogEventView::from_event(const core::models::LoggedEvent& event) {
  return LogEventView{lower_ascii(event.id), core::time::to_rfc3339_offset(event.timestamp),
                      std::string(core::models::name_of(event.category)),
                      std::string(core::models::name_of(event.level)), event.message};
}

void to_json(nlohmann::ordered_json& j, const VmStateView& v) {
  j = nlohmann::ordered_json::object();
  j["kind"] = v.kind;
  j["label"] = v.label;
  // Presence decides, not content: an error with an empty message still gets the key, with "" as
  // its value.
  if (v.pid) j["pid"] = *v.pid;
  if (v.started_at) j["started_at"] = *v.started_at;
  if (v.message) j["message"] = *v.message;
}

void to_json(nlohmann::ordered_json& j, const LogEventView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["timestamp"] = v.timestamp;
  j["category"] = v.category;
  j["level"] = v.level;
  j["message"] = v.message;
}

std::vector<LogEventView> ring_tail_views(const core::events_ring::EventsRing& ring) {
  // The ring copies under its lock, newest first; the conversion runs after.
  auto entries = ring.tail(std::numeric_limits<std::size_t>::max());
  // The ring hands over third, second, first; the pages expect first, second, third.
  std::reverse(entries.begin(), entries.end());
  std::vector<LogEventView> views;
  views.reserve(entries.size());
  for (const auto& e : entries) views.push_back(LogEventView::from_event(e));
  return views;
}

core::rt::Task<nlohmann::ordered_json> get_recent_events(commands::Call call) {
  auto state = call.state<EventsAppState>("state");
  auto out = nlohmann::ordered_json::array();
  for (auto& view : ring_tail_views(*state->ring)) out.push_back(std::move(view));
  co_return out;
}

}  // namespace app::vm
