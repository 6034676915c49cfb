/*
 * Creates chat notices and writes them as JSON. The ordered form lists the members by hand; the
 * sorted form is derived from it, so a new member needs adding in one place only.
 */
#include "core/foundation/models/chat_notification.hpp"

#include <utility>

#include "core/foundation/json/object_writer.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::models {

ChatNotification::ChatNotification(std::string message, ChatLevel level, std::optional<std::string> kind)
    : id(uuid::new_v4()), timestamp(time::now()), message(std::move(message)), level(level), kind(std::move(kind)) {}

void to_json(nlohmann::ordered_json& j, ChatLevel level) { j = name_of(level); }
void to_json(nlohmann::json& j, ChatLevel level) { j = name_of(level); }

void to_json(nlohmann::ordered_json& j, const ChatNotification& n) {
  // The order of these calls is the order of the members in the text.
  json::ObjectWriter(j)
      .member("id", n.id).member("timestamp", n.timestamp, time::to_rfc3339)
      .member("message", n.message).member("level", n.level).member("kind", n.kind);
}

// The inner conversion uses the overload above; the outer one sorts the members by name.
void to_json(nlohmann::json& j, const ChatNotification& n) { j = nlohmann::json(nlohmann::ordered_json(n)); }

}  // namespace core::models
