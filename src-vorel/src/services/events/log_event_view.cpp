#include "services/events/log_event_view.hpp"

#include <algorithm>
#include <limits>

#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace app::events {

namespace {

// Entry ids are version-4 UUIDs; the pages always get the lower-case form.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

LogEventView LogEventView::from_event(const core::models::LoggedEvent& event) {
  return LogEventView{lower_ascii(event.id), core::time::to_rfc3339_offset(event.timestamp),
                      std::string(core::models::name_of(event.category)),
                      std::string(core::models::name_of(event.level)), event.message};
}

void to_json(nlohmann::ordered_json& j, const LogEventView& v) {
  core::json::ObjectWriter(j)
      .member("id", v.id).member("timestamp", v.timestamp)
      .member("category", v.category).member("level", v.level)
      .member("message", v.message);
}

std::vector<LogEventView> ring_tail_views(const core::events_ring::EventsRing& ring) {
  // The ring copies under its lock, newest first; the conversion runs after.
  auto entries = ring.tail(std::numeric_limits<std::size_t>::max());
  std::reverse(entries.begin(), entries.end());
  std::vector<LogEventView> views;
  views.reserve(entries.size());
  for (const auto& e : entries) views.push_back(LogEventView::from_event(e));
  return views;
}

}  // namespace app::events
