/*
 * Writes log events and their enums as JSON. The enums become their names, and an event is built
 * field by field as an ordered value, from which the plain json form is converted.
 */
#include "core/foundation/models/logged_event.hpp"

#include "core/foundation/json/object_writer.hpp"

namespace core::models {

void to_json(nlohmann::ordered_json& j, LogCategory c) { j = name_of(c); }
void to_json(nlohmann::json& j, LogCategory c) { j = name_of(c); }
void to_json(nlohmann::ordered_json& j, LogLevel l) { j = name_of(l); }
void to_json(nlohmann::json& j, LogLevel l) { j = name_of(l); }

// The order of these calls is the key order of the log line.
void to_json(nlohmann::ordered_json& j, const LoggedEvent& e) {
  json::ObjectWriter(j)
      .member("id", e.id).member("timestamp", e.timestamp, time::to_rfc3339)
      .member("category", e.category).member("level", e.level).member("message", e.message)
      .flag("ephemeral", e.ephemeral);
}

// nlohmann::json sorts its keys, so the declared order is lost here.
void to_json(nlohmann::json& j, const LoggedEvent& e) { j = nlohmann::json(nlohmann::ordered_json(e)); }

}  // namespace core::models
