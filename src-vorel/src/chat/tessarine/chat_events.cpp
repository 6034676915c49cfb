/*
 * Builds the JSON objects the chat page displays and sends them through the application's emitter.
 * Agent events go through one std::visit, while status lines, errors and the session header are
 * built on their own; each emitter ends in emit_chat_event, which makes the single bridge call.
 * push_initial_state reads the stored settings, sends the header and then the status, and
 * push_initial_state_later runs that same work on the blocking pool so its caller does not wait.
 * The only state kept here is the constant model table.
 */
#include "chat/tessarine/chat_events.hpp"

#include <array>
#include <utility>

#include "core/agent/agent_adapters/agent_adapters.hpp"
#include "core/chat/tessarine/session_update.hpp"

namespace app::tessarine {

namespace ev = core::tessarine::acp_event;
namespace adapters = core::agent_adapters;
using nlohmann::json;

namespace {

// Only an absent value becomes null; an empty string stays "".
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A row owns nothing: its list refers to an array that lives as long as the static table, because
// the table is aggregate-initialised in place. Copying in a row built elsewhere could leave the
// list pointing at a dead array.
struct ProviderModels {
  std::string_view provider;
  std::initializer_list<const char*> models;
};

// The row count is part of the type here and below, so a seventh provider needs both sizes raised.
// Models reach the page in the order written.
const std::array<ProviderModels, 6>& catalogue() {
  static const std::array<ProviderModels, 6> rows{{
      {"anthropic", {"claude-opus-4-7", "claude-sonnet-4-6", "claude-haiku-4-5-20251001"}},
      {"openai", {"gpt-5", "gpt-5-mini", "gpt-4o", "gpt-4o-mini", "o3", "o3-mini"}},
      {"google", {"gemini-2.0-flash", "gemini-1.5-pro", "gemini-1.5-flash"}},
      {"deepseek", {"deepseek-chat", "deepseek-reasoner"}},
      {"mistral", {"mistral-large-latest", "mistral-small-latest"}},
      {"ollama", {"llama3.2", "llama3.1", "qwen2.5-coder", "deepseek-coder-v2"}},
  }};
  return rows;
}

// std::visit needs an overload for each alternative of AcpEvent, so a new event without one fails
// to compile.
struct PayloadOf {
  json operator()(const ev::Cleared&) const { return {{"type", "clear"}}; }
  json operator()(const ev::AgentChunk& e) const { return {{"type", "agent_chunk"}, {"text", e.text}}; }
  json operator()(const ev::UserEcho& e) const { return {{"type", "user_echo"}, {"text", e.text}}; }
  json operator()(const ev::AgentThought& e) const { return {{"type", "agent_thought"}, {"text", e.text}}; }
  json operator()(const ev::ToolCall& e) const {
    // Only the size and a condensed summary of the arguments are sent. The size is that of the
    // serialised text: a null input counts 4 bytes (null), [1,2] counts 5.
    const std::string raw = core::tessarine::stringify(e.raw_input);
    return {{"type", "tool_call"},
            {"id", or_null(e.id)},
            {"name", e.name},
            {"title", or_null(e.title)},
            {"summary", core::tessarine::condensed_args_for_log(e.raw_input)},
            {"args_bytes", raw.size()},
            // Progress arrives through tool_call_update.
            {"status", "in_progress"}};
  }
  json operator()(const ev::ToolCallUpdate& e) const {
    return {{"type", "tool_call_update"},
            {"id", or_null(e.id)},
            {"status", or_null(e.status)},
            {"content", or_null(e.content)}};
  }
  json operator()(const ev::TurnEnd& e) const { return {{"type", "agent_end"}, {"stop_reason", or_null(e.stop_reason)}}; }
  json operator()(const ev::Error& e) const { return {{"type", "agent_error"}, {"message", e.message}}; }
  json operator()(const ev::ConnectionError& e) const {
    return {{"type", "agent_error"}, {"message", e.message}, {"connection", true}};
  }
  json operator()(const ev::Ended&) const { return {{"type", "agent_ended"}}; }
  json operator()(const ev::AvailableCommands& e) const {
    // Starts as an array so that no commands gives [] and not null.
    json commands = json::array();
    for (const auto& c : e.commands) commands.push_back(c);
    return {{"type", "available_commands"}, {"commands", std::move(commands)}};
  }
};

}  // namespace

json acp_event_payload(const AcpEvent& event) { return std::visit(PayloadOf{}, event); }

std::string status_text(const AcpStatus& status) {
  using Kind = AcpStatus::Kind;
  // No default case: a kind added later falls out of the switch to "disconnected", and compilers
  // can warn about it.
  switch (status.kind) {
    case Kind::Launching:
      return "connecting…";
    case Kind::Ready:
      return "ready";
    case Kind::Prompting:
      return "thinking…";
    case Kind::Error:
      return "error: " + status.message;
    case Kind::Idle:
    case Kind::Closed:
      break;
  }
  return "disconnected";
}

json provider_models(std::string_view provider) {
  json out = json::array();
  for (const auto& row : catalogue())
    if (row.provider == provider)
      for (const char* m : row.models) out.push_back(m);
  return out;
}

json session_start_payload(const core::agent_settings::AgentSettings& agent,
                           const core::agent_settings::TessarineSettings& tessarine) {
  const auto& row = adapters::for_backend(agent.backend);
  // needs_setup stays false unless the in-VM branch below sets it.
  json out = {{"type", "session_start"}, {"backend", row.id}, {"needs_setup", false}};
  if (row.kind == adapters::AdapterKind::Vm) {
    out["provider"] = tessarine.provider;
    out["model"] = tessarine.model;
    out["models"] = provider_models(tessarine.provider);
    out["needs_setup"] = !tessarine.enabled;
  } else if (row.id == "claude-code") {
    out["provider"] = "anthropic";
    // No model becomes "", so the page still finds a string here.
    out["model"] = adapters::resolved_model(agent.adapter(row.id)).value_or("");
    out["models"] = provider_models("anthropic");
  } else {
    out["provider"] = row.display_name;
    out["model"] = "(adapter-managed)";
    out["models"] = json::array();
  }
  return out;
}

void emit_chat_event(const bridges::Emit& emit, const json& payload) {
  // Built sorted; sent in that order.
  bridges::emit_quietly(emit, kChatEvent, nlohmann::ordered_json(payload));
}

void emit_acp_event(const bridges::Emit& emit, const AcpEvent& event) { emit_chat_event(emit, acp_event_payload(event)); }

void emit_status(const bridges::Emit& emit, const AcpStatus& status) {
  emit_chat_event(emit, {{"type", "status_line"}, {"text", status_text(status)}});
}

void emit_error(const bridges::Emit& emit, std::string message) {
  emit_chat_event(emit, {{"type", "agent_error"}, {"message", std::move(message)}});
}

void push_initial_state(const ChatApp& chat) {
  emit_chat_event(chat.emit, session_start_payload(current_agent_settings(), current_settings()));
  if (auto state = chat.app.try_state<TessarineAppState>()) emit_status(chat.emit, state->acp->current_status());
}

namespace {

// chat is taken by value because the spawned task runs on after the caller has returned; a
// reference could dangle.
core::rt::Task<void> push_on_pool(ChatApp chat) {
  auto push = [chat] { push_initial_state(chat); };
  co_await core::rt::spawn_blocking(push);
}

}  // namespace

void push_initial_state_later(ChatApp chat) { core::rt::spawn(push_on_pool(std::move(chat))); }

}  // namespace app::tessarine
