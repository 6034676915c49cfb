/*
 * Takes messages from the chat page and turns them into events, spawned tasks or both. chat_send
 * is the entry: it hands the message to handle_message, directly or on the blocking pool, and
 * answers null. handle_message checks the fields and most of the managed state on the spot, and
 * leaves whatever must wait to coroutines that take their arguments by value. Outcomes reach the
 * page through the emitter, not through the command's reply.
 */
#include "chat/tessarine/chat_messages.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent/agent/agent.hpp"
#include "agent/agent/apply.hpp"
#include "core/agent/agent_api/agent_api_client.hpp"
#include "core/foundation/base/text.hpp"
#include "chat/tessarine/chat_events.hpp"

namespace app::tessarine {

namespace rt = core::rt;
using core::tessarine::TurnBegin;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The member `key` when it is a string; nothing otherwise.
std::optional<std::string> string_member(const json& msg, const char* key) {
  // find returns end() for a value that is not an object, so chat_send may ask a bare string or
  // null for its "type".
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_blank(const std::string& text) { return core::text::trim_white_space(text).empty(); }

std::optional<std::int64_t> parse_decimal(const std::string& text) {
  // The sign is split off because from_chars accepts '-' but not '+': "+7" is parsed as "7", "-3"
  // as "-3".
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Refuses spaces, points, hex prefixes and a second sign, as in "+-4", so after this only a
  // value out of range can fail.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with its sign so that the lowest value is in range.
  const std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// The prompt turn: the client refuses it unless a session is open and the
// agent is ready (or, with a local adapter, already prompting).
rt::Task<void> send_task(bridges::Emit emit, std::shared_ptr<TessarineAcp> acp, std::string text) {
  // One lease gives the session id and the generation used in both calls below, so the turn that
  // is begun and the prompt that is sent refer to the same session.
  const auto lease = co_await acp->lease();
  if (!lease.session_id) {
    emit_error(emit, "agent not ready");
    co_return;
  }
  const bool local = acp->current_transport().is_local();
  const TurnBegin begun = co_await acp->begin_turn(lease.generation, local);
  if (begun != TurnBegin::Began) co_return;  // the refusal is the client's to report
  co_await acp->send_prompt(*lease.session_id, std::move(text), lease.generation);
}

rt::Task<void> cancel_task(std::shared_ptr<TessarineAcp> acp) { co_await acp->cancel(); }

rt::Task<void> reset_task(LogSender log, std::shared_ptr<TessarineAcp> acp) {
  core::tessarine::emit_log(log, core::models::LogLevel::Info, "chat reset — restarting session");
  co_await acp->reset_session();
}

rt::Task<void> switch_task(ChatApp chat, std::string label) {
  // The state is checked before "clear" goes out, so the page keeps its text when there is nothing
  // to switch.
  auto state = chat.app.try_state<TessarineAppState>();
  if (!state) {
    emit_error(chat.emit, "agent state not initialised");
    co_return;
  }
  emit_chat_event(chat.emit, {{"type", "clear"}});
  try {
    co_await state->acp->switch_session(std::move(label));
  } catch (const std::exception&) {
    // The switch reports its own failure to the page.
  }
}

rt::Task<void> cancel_followup_task(std::shared_ptr<agent::AgentApiAppState> api, ChatApp chat, std::int64_t id) {
  auto read_password = [dir = api->config_dir] { return core::agent_api::load_password(dir); };
  std::string password = co_await rt::spawn_blocking(read_password);
  // Filled in the handler and reported after it, so either the failure or "followup_cancelled"
  // goes out, not both.
  std::optional<std::string> failure;
  try {
    auto cancelling = api->api.cancel_scheduled_task(id, std::move(password));
    co_await std::move(cancelling);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    emit_error(chat.emit, fmt::format("cancel scheduled task: {}", *failure));
    co_return;
  }
  emit_chat_event(chat.emit, {{"type", "followup_cancelled"}, {"task_id", id}});
}

rt::Task<ordered_json> chat_send(commands::Call call) {
  auto msg = call.args.required<json>("msg");
  auto chat = chat_app_of(call.app);
  // "ready" reads the settings file: off the runtime's threads. The others
  // only emit and start tasks, and a prompt goes out without a detour.
  if (string_member(msg, "type") != "ready") {
    handle_message(chat, msg);
    co_return nullptr;
  }
  // The job owns the message and a copy of chat, and the command answers only when the dispatch
  // has finished on the pool.
  auto dispatch = [chat, msg = std::move(msg)] { handle_message(chat, msg); };
  co_await rt::spawn_blocking(dispatch);
  co_return nullptr;
}

constexpr commands::Command kCommands[] = {
    {.name = "chat_send", .task = chat_send},
};

}  // namespace

std::optional<std::int64_t> followup_task_id(const json& msg) {
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find("taskId");
  if (it == msg.end()) it = msg.find("task_id");
  if (it == msg.end()) return std::nullopt;
  const json& v = *it;
  // Unsigned is tested first because is_number_integer is true for it as well:
  // 18446744073709551615 read as signed would wrap to -1. A float such as 42.0 matches neither
  // test.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return parse_decimal(v.get<std::string>());
  return std::nullopt;
}

void handle_message(const ChatApp& chat, const json& msg) {
  if (!msg.is_object()) return;
  const auto type = string_member(msg, "type");
  if (!type) return;

  if (*type == "send") {
    // A missing or non-string text becomes "" and is dropped as blank. Any other text goes on
    // untrimmed.
    std::string text = string_member(msg, "text").value_or("");
    if (is_blank(text)) return;
    auto state = chat.app.try_state<TessarineAppState>();
    if (!state) {
      emit_error(chat.emit, "chat backend not initialised");
      return;
    }
    // Both events go out before the task starts, so they precede whatever the turn reports.
    emit_chat_event(chat.emit, {{"type", "thinking"}});
    emit_chat_event(chat.emit, {{"type", "status"}, {"text", "Thinking…"}});
    rt::spawn(send_task(chat.emit, state->acp, std::move(text)));
  } else if (*type == "ready") {
    push_initial_state(chat);
  } else if (*type == "reset") {
    emit_chat_event(chat.emit, {{"type", "clear"}});
    // The page is cleared even without the chat's state; only the session restart depends on it.
    if (auto state = chat.app.try_state<TessarineAppState>()) rt::spawn(reset_task(state->log, state->acp));
  } else if (*type == "close") {
    if (auto window = chat.app.get_window("chat")) window->hide();
  } else if (*type == "cancel") {
    if (auto state = chat.app.try_state<TessarineAppState>()) rt::spawn(cancel_task(state->acp));
  } else if (*type == "set_model" || *type == "selectModel") {
    if (auto model = string_member(msg, "model")) rt::spawn(agent::set_model_from_chat(chat, std::move(*model)));
  } else if (*type == "switchSession") {
    if (auto label = string_member(msg, "label")) rt::spawn(switch_task(chat, std::move(*label)));
  } else if (*type == "cancel-followup") {
    // Without the client the message is dropped silently, even one with a bad id.
    auto api = chat.app.try_state<agent::AgentApiAppState>();
    if (!api) return;
    // Tests the optional and not the number, so id 0 is accepted.
    if (auto id = followup_task_id(msg))
      rt::spawn(cancel_followup_task(std::move(api), chat, *id));
    else
      emit_error(chat.emit, "cancel-followup missing taskId");
  }
}

commands::CommandList commands() { return kCommands; }

}  // namespace app::tessarine
