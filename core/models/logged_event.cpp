/*
 * Writes a log entry as JSON. Category and level go out as their names, and the plain json form is
 * converted from the ordered one, which alone lists the fields.
 */
#include "core/models/logged_event.hpp"

namespace core::models {

void to_json(nlohmann::ordered_json& j, LogCategory c) { j = name_of(c); }
void to_json(nlohmann::json& j, LogCategory c) { j = name_of(c); }
void to_json(nlohmann::ordered_json& j, LogLevel l) { j = name_of(l); }
void to_json(nlohmann::json& j, LogLevel l) { j = name_of(l); }

void to_json(nlohmann::ordered_json& j, const LoggedEvent& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["timestamp"] = time::to_rfc3339(e.timestamp);
  j["category"] = e.category;
  j["level"] = e.level;
  j["message"] = e.message;
  // Written only when true: an absent key means false.
  if (e.ephemeral) j["ephemeral"] = true;
}

void to_json(nlohmann::json& j, const LoggedEvent& e) { j = nlohmann::json(nlohmann::ordered_json(e)); }

}  // namespace core::models
