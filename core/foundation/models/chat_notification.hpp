// A notice that the tool server posts into the chat page; the payload of the
// page event "chat-notification":
//   {"id":"…","timestamp":"…","message":"Build done","level":"success","kind":null}
// `kind` is a free classification chosen by the poster, always written.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/foundation/json/reader.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::models {

enum class ChatLevel { Info, Success, Error };
inline constexpr std::array<std::string_view, 3> kChatLevelNames = {"info", "success", "error"};

inline std::string_view name_of(ChatLevel l) { return json::enum_name(l, kChatLevelNames); }

struct ChatNotification {
  // A new notice: a fresh version-4 id and the current time.
  ChatNotification(std::string message, ChatLevel level, std::optional<std::string> kind = std::nullopt);

  std::string id;  // UUID, version 4
  time::UtcTime timestamp;
  std::string message;
  ChatLevel level;
  std::optional<std::string> kind;
};

void to_json(nlohmann::ordered_json& j, ChatLevel level);
void to_json(nlohmann::json& j, ChatLevel level);
void to_json(nlohmann::ordered_json& j, const ChatNotification& n);
void to_json(nlohmann::json& j, const ChatNotification& n);

}  // namespace core::models
