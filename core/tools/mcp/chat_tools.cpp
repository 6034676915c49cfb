// The tools that reach the user outside a chat turn and read the event log:
// notify_chat posts a ChatNotification on chat_tx, recent_events reads the
// EventsRing, and the two follow-up tools keep the in-memory list of
// follow-ups the agent parked with its scheduler (McpDeps::followups), one
// entry per task id, in registration order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/foundation/models/chat_notification.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/models/scheduled_followup.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::mcp {

namespace {

using models::LogCategory;
using models::LogLevel;

inline constexpr std::uint64_t kDefaultEventLimit = 30;
inline constexpr std::uint64_t kMaxEventLimit = 200;

// The value at `key` trimmed of white space, or nothing when it is not text
// or trims to nothing.
std::optional<std::string> trimmed_text_arg(const Json& args, std::string_view key) {
  const auto text = text_arg(args, key);
  if (!text) return std::nullopt;
  const auto trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An enumerator whose name equals `text` exactly, else nothing.
template <typename E, std::size_t N>
std::optional<E> exact_name(const std::optional<std::string>& text, const std::array<std::string_view, N>& names) {
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i)
    if (*text == names[i]) return static_cast<E>(i);
  return std::nullopt;
}

// Removes every entry of `task_id` (byte for byte); the number removed.
std::size_t remove_task(std::vector<models::ScheduledFollowup>& list, std::string_view task_id) {
  return std::erase_if(list, [&](const models::ScheduledFollowup& f) { return f.task_id == task_id; });
}

}  // namespace

rt::Task<Json> tool_notify_chat(McpDeps deps, Json args, Id id) {
  auto message = text_arg(args, "message");
  if (!message) co_return error(id, kInvalidParams, requires_text("notify_chat", "message"));
  const auto level_text = text_arg(args, "level");
  auto level = models::ChatLevel::Info;
  if (level_text == "error") level = models::ChatLevel::Error;
  if (level_text == "success") level = models::ChatLevel::Success;

  deps.chat_tx.send(models::ChatNotification(std::move(*message), level, text_arg(args, "kind")));
  co_return tool_result(id, Json{{"ok", true}});
}

rt::Task<Json> tool_recent_events(McpDeps deps, Json args, Id id) {
  const auto limit = count_arg(args, "limit", kDefaultEventLimit, kMaxEventLimit);
  const auto category = exact_name<LogCategory>(text_arg(args, "category"), models::kLogCategoryNames);
  const auto level = exact_name<LogLevel>(text_arg(args, "level"), models::kLogLevelNames);

  Json events = Json::array();
  for (const auto& e : deps.events->tail(static_cast<std::size_t>(limit), category, level)) events.push_back(Json(e));
  Json out = Json::object();
  out["events"] = std::move(events);
  co_return tool_result(id, out);
}

rt::Task<Json> tool_register_scheduled_followup(McpDeps deps, Json args, Id id) {
  auto task_id = trimmed_text_arg(args, "task_id");
  if (!task_id) co_return error(id, kInvalidParams, requires_text("register_scheduled_followup", "task_id"));
  auto description = trimmed_text_arg(args, "description");
  if (!description)
    co_return error(id, kInvalidParams, "register_scheduled_followup requires a non-empty `description`");

  // A firing time that is not RFC 3339 is simply not known; a valid one is
  // kept as the UTC instant it names.
  std::optional<std::string> fires_at;
  if (const auto text = text_arg(args, "fires_at"))
    if (const auto at = time::parse_rfc3339(*text)) fires_at = time::to_rfc3339(*at);

  models::ScheduledFollowup entry{.task_id = *task_id,
                                  .description = std::move(*description),
                                  .fires_at = std::move(fires_at),
                                  .run_id = trimmed_text_arg(args, "run_id")};

  std::size_t queued = 0;
  {
    auto guard = co_await deps.followups->lock.lock();
    auto& list = deps.followups->list;
    remove_task(list, entry.task_id);
    list.push_back(std::move(entry));
    queued = list.size();
  }

  deps.events->emit(LogCategory::Agent, LogLevel::Info,
                    fmt::format("mcp.register_scheduled_followup task={} queued={}", *task_id, queued));

  Json out = Json::object();
  out["registered"] = true;
  out["task_id"] = *task_id;
  out["queued_count"] = queued;
  co_return tool_result(id, out);
}

rt::Task<Json> tool_clear_scheduled_followup(McpDeps deps, Json args, Id id) {
  const auto task_id = trimmed_text_arg(args, "task_id");
  if (!task_id) co_return error(id, kInvalidParams, requires_text("clear_scheduled_followup", "task_id"));

  std::size_t removed = 0;
  std::size_t queued = 0;
  {
    auto guard = co_await deps.followups->lock.lock();
    removed = remove_task(deps.followups->list, *task_id);
    queued = deps.followups->list.size();
  }

  Json out = Json::object();
  out["cleared"] = removed > 0;
  out["task_id"] = *task_id;
  out["queued_count"] = queued;
  co_return tool_result(id, out);
}

}  // namespace core::mcp
