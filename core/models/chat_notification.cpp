/*
 * Stamps a new notification with a fresh id and the current time, and writes it as JSON. The
 * fields are listed once, for ordered_json; the plain json form is converted from that.
 */
#include "core/models/chat_notification.hpp"

#include <utility>

#include "core/uuid/uuid.hpp"

namespace core::models {

ChatNotification::ChatNotification(std::string message, ChatLevel level, std::optional<std::string> kind)
    : id(uuid::new_v4()), timestamp(time::now()), message(std::move(message)), level(level), kind(std::move(kind)) {}

void to_json(nlohmann::ordered_json& j, ChatLevel level) { j = name_of(level); }
void to_json(nlohmann::json& j, ChatLevel level) { j = name_of(level); }

void to_json(nlohmann::ordered_json& j, const ChatNotification& n) {
  j = nlohmann::ordered_json::object();
  j["id"] = n.id;
  j["timestamp"] = time::to_rfc3339(n.timestamp);
  j["message"] = n.message;
  j["level"] = n.level;
  // The key stays present without a kind, as null.
  j["kind"] = n.kind ? nlohmann::ordered_json(*n.kind) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::json& j, const ChatNotification& n) { j = nlohmann::json(nlohmann::ordered_json(n)); }

}  // namespace core::models
