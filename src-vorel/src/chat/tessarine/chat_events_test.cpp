/*
 * Checks the exact text of each chat payload and the order in which the opening ones arrive. The
 * table tests pass events, statuses and settings through the emitters or the header builder and
 * compare dumped JSON with the expected text, so key order is tested along with the values.
 * agent_with and vm_agent build the two settings objects that the header needs. The last test goes
 * through files instead: it points the settings lookup at a temporary directory, pushes the
 * initial state without the chat's state and then again with it.
 */
#include "chat/tessarine/chat_events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agent/agent_settings/agent_settings.hpp"
#include "support/app_harness.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace app::tessarine {
namespace {

namespace ev = core::tessarine::acp_event;
using core::agent_settings::AgentBackend;
using core::agent_settings::AgentSettings;
using core::agent_settings::TessarineSettings;
using nlohmann::json;

TEST(ChatEvents, EveryEventBecomesOnePayloadWithNullForWhatIsAbsent) {
  struct Case {
    const char* name;
    AcpEvent event;
    const char* payload;  // as the page receives it
  };
  // The raw strings with an x delimiter contain )" in "(unnamed)", which would end a plain raw
  // string. The first tool call reports "completed" yet must go out as "in_progress". Its 34 bytes
  // are the length of {"content":"hello","path":"a.txt"}; the array [1,2] gives 5 and a null input
  // gives 4.
  const Case cases[] = {
      {"cleared", ev::Cleared{}, R"({"type":"clear"})"},
      {"chunk", ev::AgentChunk{"hé\n"}, R"({"text":"hé\n","type":"agent_chunk"})"},
      {"echo", ev::UserEcho{"me"}, R"({"text":"me","type":"user_echo"})"},
      {"thought", ev::AgentThought{""}, R"({"text":"","type":"agent_thought"})"},
      {"tool call reported completed",
       ev::ToolCall{"t1", "write", "Write file", "completed", json{{"path", "a.txt"}, {"content", "hello"}}},
       R"({"args_bytes":34,"id":"t1","name":"write","status":"in_progress","summary":"content=5B path=a.txt",)"
       R"("title":"Write file","type":"tool_call"})"},
      {"tool call without id, title or input", ev::ToolCall{std::nullopt, "(unnamed)", std::nullopt, std::nullopt, nullptr},
       R"x({"args_bytes":4,"id":null,"name":"(unnamed)","status":"in_progress","summary":"","title":null,"type":"tool_call"})x"},
      {"tool call with an array input", ev::ToolCall{"t2", "ls", std::nullopt, "pending", json{1, 2}},
       R"({"args_bytes":5,"id":"t2","name":"ls","status":"in_progress","summary":"","title":null,"type":"tool_call"})"},
      {"tool update", ev::ToolCallUpdate{"t1", "completed", "done"},
       R"({"content":"done","id":"t1","status":"completed","type":"tool_call_update"})"},
      {"empty tool update", ev::ToolCallUpdate{},
       R"({"content":null,"id":null,"status":null,"type":"tool_call_update"})"},
      {"turn end", ev::TurnEnd{"end_turn"}, R"({"stop_reason":"end_turn","type":"agent_end"})"},
      {"turn end without reason", ev::TurnEnd{}, R"({"stop_reason":null,"type":"agent_end"})"},
      {"error", ev::Error{"agent not ready"}, R"({"message":"agent not ready","type":"agent_error"})"},
      {"connection error", ev::ConnectionError{"agent exited"},
       R"({"connection":true,"message":"agent exited","type":"agent_error"})"},
      {"ended", ev::Ended{}, R"({"type":"agent_ended"})"},
      {"commands", ev::AvailableCommands{{{"plan", "Make a plan"}, {"web", ""}}},
       R"({"commands":[{"description":"Make a plan","name":"plan"},{"description":"","name":"web"}],)"
       R"("type":"available_commands"})"},
      {"no commands", ev::AvailableCommands{}, R"({"commands":[],"type":"available_commands"})"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so index 0 is that case's own event.
    test_support::StagedEmits pages;
    emit_acp_event(pages.emit(), c.event);
    // Stops here when nothing was sent, since the next line indexes payloads[0] unchecked. The
    // exact list of names also rejects a second event.
    ASSERT_EQ(pages.names, std::vector<std::string>{"chat-event"}) << c.name;
    // dump() leaves é as UTF-8 and escapes the line feed, which is why the raw literal holds \n as
    // two characters.
    EXPECT_EQ(pages.payloads[0].dump(), c.payload) << c.name;
  }
}

TEST(ChatEvents, StatusLinesAndErrors) {
  struct Case {
    AcpStatus status;
    const char* text;
  };
  const Case cases[] = {
      {AcpStatus::idle(), "disconnected"},
      {AcpStatus::launching(), "connecting\u2026"},
      {AcpStatus::ready(), "ready"},
      {AcpStatus::prompting(), "thinking\u2026"},
      {AcpStatus::error("handshake failed: agent connection closed"),
       "error: handshake failed: agent connection closed"},
      {AcpStatus::closed(), "disconnected"},
  };
  for (const auto& c : cases) {
    test_support::StagedEmits pages;
    emit_status(pages.emit(), c.status);
    ASSERT_EQ(pages.payloads.size(), 1u) << c.text;
    // json keeps its keys sorted, so the expected dump has "text" before "type" whatever the order
    // written here.
    EXPECT_EQ(pages.payloads[0].dump(), json({{"text", c.text}, {"type", "status_line"}}).dump()) << c.text;
  }
  // Sizes are in bytes: the ellipsis takes 3 in UTF-8, so "connecting…" has 10 + 3 = 13 and
  // "thinking…" has 8 + 3 = 11.
  EXPECT_EQ(status_text(AcpStatus::launching()).size(), 13u);
  EXPECT_EQ(status_text(AcpStatus::prompting()).size(), 11u);

  test_support::StagedEmits pages;
  emit_error(pages.emit(), "chat backend not initialised");
  EXPECT_EQ(pages.payloads.at(0).dump(), R"({"message":"chat backend not initialised","type":"agent_error"})");
}

// The model goes under "claude-code" whatever the backend, which lets the codex case show that it
// is not used there. Without a model no adapter entry is created here.
AgentSettings agent_with(AgentBackend backend, std::optional<std::string> claude_model = std::nullopt) {
  AgentSettings s;
  s.backend = backend;
  if (claude_model) s.adapters["claude-code"].model = claude_model;
  return s;
}

TessarineSettings vm_agent(bool enabled, std::string provider, std::string model) {
  TessarineSettings s;
  s.enabled = enabled;
  s.provider = std::move(provider);
  s.model = std::move(model);
  return s;
}

TEST(ChatEvents, SessionStartDescribesTheSelectedBackend) {
  struct Case {
    const char* name;
    AgentSettings agent;
    TessarineSettings vm;
    const char* payload;
  };
  // Each case fills both settings objects, so a value taken from the wrong one shows up: the
  // claude-code rows carry a disabled in-VM agent with "openai", yet expect needs_setup false and
  // the anthropic list. "openrouter" is not in the catalogue, so its name is passed on with an
  // empty list. A blank model trims to "", the same result as no model at all.
  const Case cases[] = {
      {"in-VM agent, enabled", agent_with(AgentBackend::Tessarine), vm_agent(true, "openai", "gpt-5"),
       R"({"backend":"tessarine","model":"gpt-5","models":["gpt-5","gpt-5-mini","gpt-4o","gpt-4o-mini","o3","o3-mini"],)"
       R"("needs_setup":false,"provider":"openai","type":"session_start"})"},
      {"in-VM agent, disabled, unknown provider", agent_with(AgentBackend::Tessarine), vm_agent(false, "openrouter", ""),
       R"({"backend":"tessarine","model":"","models":[],"needs_setup":true,"provider":"openrouter","type":"session_start"})"},
      {"in-VM agent, ollama", agent_with(AgentBackend::Tessarine), vm_agent(true, "ollama", "llama3.1"),
       R"({"backend":"tessarine","model":"llama3.1","models":["llama3.2","llama3.1","qwen2.5-coder","deepseek-coder-v2"],)"
       R"("needs_setup":false,"provider":"ollama","type":"session_start"})"},
      {"claude-code, model trimmed", agent_with(AgentBackend::ClaudeCode, "  claude-opus-4-7 "),
       vm_agent(false, "openai", "gpt-5"),
       R"({"backend":"claude-code","model":"claude-opus-4-7","models":["claude-opus-4-7","claude-sonnet-4-6",)"
       R"("claude-haiku-4-5-20251001"],"needs_setup":false,"provider":"anthropic","type":"session_start"})"},
      {"claude-code, blank model", agent_with(AgentBackend::ClaudeCode, " \t"), vm_agent(false, "openai", "gpt-5"),
       R"({"backend":"claude-code","model":"","models":["claude-opus-4-7","claude-sonnet-4-6",)"
       R"("claude-haiku-4-5-20251001"],"needs_setup":false,"provider":"anthropic","type":"session_start"})"},
      {"claude-code, no settings", agent_with(AgentBackend::ClaudeCode), vm_agent(false, "openai", "gpt-5"),
       R"({"backend":"claude-code","model":"","models":["claude-opus-4-7","claude-sonnet-4-6",)"
       R"("claude-haiku-4-5-20251001"],"needs_setup":false,"provider":"anthropic","type":"session_start"})"},
      {"codex", agent_with(AgentBackend::Codex, "ignored"), vm_agent(false, "openai", "gpt-5"),
       R"x({"backend":"codex","model":"(adapter-managed)","models":[],"needs_setup":false,)x"
       R"x("provider":"OpenAI Codex (local)","type":"session_start"})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_start_payload(c.agent, c.vm).dump(), c.payload) << c.name;
}

// The stored settings drive the header; the status line follows only when
// the chat is installed.
TEST(ChatEvents, InitialStateIsTheHeaderThenTheStatusLine) {
  test_support::TempDir home;
  test_support::ScopedEnv env;
  // Both variables lead into the temporary directory, so the test reads the file written below and
  // not the user's own settings.
  env.set("HOME", home.path().string()).set("XDG_CONFIG_HOME", (home / "config").string());
  home.write("config/lunaric/vm_settings.json",
             R"({"agent": {"backend": "codex"}, "tessarine": {"enabled": true, "provider": "google"}})");

  // One recorder serves both pushes, so the indices run on: 0 is the first header, 1 the second
  // header and 2 the status line.
  test_support::EventRecorder pages;
  const ChatApp chat{test_support::test_app(), pages.emit()};
  push_initial_state(chat);
  EXPECT_EQ(pages.text(0), R"x({"backend":"codex","model":"(adapter-managed)","models":[],"needs_setup":false,)x"
                           R"x("provider":"OpenAI Codex (local)","type":"session_start"})x");
  EXPECT_EQ(pages.names().size(), 1u) << "no status line without the chat's state";

  // Writing the file again before the second push shows that the settings are read at each push:
  // the header changes from codex to the google list.
  home.write("config/lunaric/vm_settings.json",
             R"({"agent": {"backend": "tessarine"}, "tessarine": {"enabled": true, "provider": "google", "model": "m"}})");
  auto paths = std::make_shared<const TessarinePaths>(TessarinePaths::default_for_home(home.path()));
  auto log = core::rt::Broadcast<core::models::LoggedEvent>::channel(16);
  auto acp = TessarineAcp::create(paths, log);
  // Set before the push, which reads the status the client has at that moment.
  acp->set_status(AcpStatus::error("boom"));
  // From here try_state finds the chat's state, so the next push adds a status line.
  chat.app.manage(std::make_shared<TessarineAppState>(TessarineAppState{acp, log, paths}));
  push_initial_state(chat);
  EXPECT_EQ(pages.payload(1).at("type"), "session_start");
  EXPECT_EQ(pages.payload(1).at("models"), json({"gemini-2.0-flash", "gemini-1.5-pro", "gemini-1.5-flash"}));
  EXPECT_EQ(pages.text(2), R"({"text":"error: boom","type":"status_line"})");
}

}  // namespace
}  // namespace app::tessarine
