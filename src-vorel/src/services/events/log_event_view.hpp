// The JSON form in which an event-log entry reaches the pages: text only, in
// this field order, the time in RFC 3339 with the offset "+00:00" and a
// fraction of seconds only when it is not zero.
//
//   {"id":"…","timestamp":"2025-03-01T09:15:02.120+00:00","category":"vm","level":"warn","message":"…"}
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/models/logged_event.hpp"

namespace app::events {

struct LogEventView {
  std::string id;  // lower case
  std::string timestamp;
  std::string category;
  std::string level;
  std::string message;

  // The entry's ephemeral flag is not carried.
  static LogEventView from_event(const core::models::LoggedEvent& event);
  bool operator==(const LogEventView&) const = default;
};

void to_json(nlohmann::ordered_json& j, const LogEventView& view);

// Every entry the ring holds, oldest first.
std::vector<LogEventView> ring_tail_views(const core::events_ring::EventsRing& ring);

}  // namespace app::events
