/*
 * Drives the settings commands through a command table and checks both their answers and what ends
 * up in the settings file. The chat fixture supplies the home directory, the application and the
 * record of messages sent to the page. No VM runs, so storing the in-VM agent's settings ends in
 * an error after the file is written; the tests therefore read the file back instead of relying on
 * the answer. The backend test goes further and follows the change into a chat restarted with a
 * local adapter.
 */
#include "agent/agent/settings_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agent/agent_settings/settings_sections.hpp"
#include "chat/tessarine/chat_messages.hpp"
#include "chat/tessarine/test_support/chat_fixture.hpp"

namespace app::agent {
namespace {

namespace fs = std::filesystem;
namespace sections = core::agent_settings;
using nlohmann::json;

class AgentSettingsCommands : public tessarine::chat_test::ChatFixture {
 protected:
  const commands::CommandTable& table() {
    // Built once and shared by the tests in the process. It joins the chat's own commands to the
    // settings commands, so the fixture can call either kind.
    static const commands::CommandTable t{settings_commands(), tessarine::commands()};
    return t;
  }
  json run(const char* command, json args = json::object()) { return call(table(), command, std::move(args)); }
  fs::path config_dir() const { return home_ / "config/lunaric"; }
};

TEST_F(AgentSettingsCommands, TheViewFollowsTheStoredProvider) {
  install();
  const json providers = json::array({{{"key", "anthropic"}, {"label", "Anthropic"}},
                                      {{"key", "openai"}, {"label", "OpenAI"}},
                                      {{"key", "openai-codex"}, {"label", "OpenAI Codex"}},
                                      {{"key", "openrouter"}, {"label", "OpenRouter"}},
                                      {{"key", "google"}, {"label", "Google"}},
                                      {{"key", "deepseek"}, {"label", "DeepSeek"}},
                                      {{"key", "ollama"}, {"label", "Ollama (local)"}}});
  // No settings file: the defaults, keys in their order.
  auto view = run("get_agent_settings")["ok"];
  // `apiKey`, `baseUrl` and `localPath` are unset by default and must be left out of the view, not
  // sent as null.
  EXPECT_EQ(view.dump(), json::parse(R"({"settings":{"enabled":false,"provider":"anthropic","model":"claude-sonnet-4-6","confirmHighRisk":true},"lunaric_mcp":{"enabled":false},"providers":)" +
                                     providers.dump() +
                                     R"(,"model_catalog":["claude-opus-4-7","claude-sonnet-4-6","claude-haiku-4-5-20251001"],"default_model_hint":"claude-sonnet-4-6"})")
                             .dump());
  EXPECT_EQ(run("get_agent_backend_label"), json({{"ok", "anthropic: claude-sonnet-4-6"}}));

  // The catalogue and the provider table are independent: "openrouter" is in the table but has no
  // catalogue, "mistral" is the reverse, and "OpenAI" finds nothing because the match is
  // case-sensitive.
  struct Case {
    const char* provider;
    json catalog;
  } cases[] = {
      {"openrouter", json::array()},
      {"OpenAI", json::array()},
      {"mistral", {"mistral-large-latest", "mistral-small-latest"}},
  };
  for (const auto& c : cases) {
    select_settings({{"backend", "tessarine"}}, {{"provider", c.provider}, {"model", ""}});
    view = run("get_agent_settings")["ok"];
    EXPECT_EQ(view["model_catalog"], c.catalog) << c.provider;
    // The offered providers must not change with the stored one, even when that one is not among
    // them.
    EXPECT_EQ(view["providers"], providers) << c.provider;
    // The stored model is empty, so the label stops after the separator, as in "mistral: ".
    EXPECT_EQ(run("get_agent_backend_label"), json({{"ok", std::string(c.provider) + ": "}})) << c.provider;
  }
  // With a local backend the label comes from the adapter's row, although a provider is still
  // stored from the last case.
  select_local_adapter("codex");
  EXPECT_EQ(run("get_agent_backend_label"), json({{"ok", "OpenAI Codex (local)"}}));
}

TEST_F(AgentSettingsCommands, TheInputIsReadAsThePageSendsIt) {
  // Key and value pairs build a JSON object, while the bare values of the second case build an
  // array read by position: `false` is `enabled`, "ollama" is `provider`, and the nested `true`
  // and path are `enabled` and `localPath`.
  struct Case {
    const char* what;
    json input;
    std::string expected;  // the stored "tessarine" and "lunaricMCP" sections, or the error
  } cases[] = {
      {"an empty key and base URL are none; a blank local path is none",
       {{"enabled", true}, {"provider", "openai"}, {"model", " gpt-5 "}, {"apiKey", ""}, {"baseUrl", ""},
        {"confirmHighRisk", false}, {"lunaricMcp", {{"enabled", true}, {"localPath", "  "}}}},
       R"({"confirmHighRisk":false,"enabled":true,"model":" gpt-5 ","provider":"openai"} {"enabled":true})"},
      {"the array form, local path trimmed",
       {false, "ollama", "", "k", "http://h ", true, {true, " /src/mcp "}},
       R"({"apiKey":"k","baseUrl":"http://h ","confirmHighRisk":true,"enabled":false,"model":"","provider":"ollama"} {"enabled":true,"localPath":"/src/mcp"})"},
      {"a required key missing", {{"enabled", true}, {"provider", "x"}, {"model", "m"}},
       "invalid args `settings` for command `set_agent_settings`: missing field `confirmHighRisk`"},
      {"a value of the wrong type",
       {{"enabled", "yes"}, {"provider", "x"}, {"model", "m"}, {"confirmHighRisk", true}},
       "invalid args `settings` for command `set_agent_settings`: invalid type: string \"yes\", expected a boolean"},
  };
  install();
  for (const auto& c : cases) {
    // Starting from an empty directory ensures that the sections read below were written by this
    // case and not left by the one before.
    fs::remove_all(config_dir());
    select_settings({{"backend", "tessarine"}}, json::object());
    auto answer = run("set_agent_settings", {{"settings", c.input}});
    // Two kinds of error are told apart by prefix. "write config: " comes from the apply after the
    // settings were stored, so the case goes on to the file; any other error must be the expected
    // text.
    if (answer.contains("err") && !answer["err"].get<std::string>().starts_with("write config: ")) {
      EXPECT_EQ(answer["err"], c.expected) << c.what;
      continue;
    }
    // The VM does not run: the sections are written all the same.
    const json root = json::parse(::test_support::TempDir::read(config_dir() / "vm_settings.json"));
    // `json` sorts its keys when dumped, which is why the expected sections are in alphabetical
    // order and not in the order of the input.
    EXPECT_EQ(root["tessarine"].dump() + " " + root["lunaricMCP"].dump(), c.expected) << c.what;
  }
  // Without lunaricMcp the stored section is kept.
  home_.write("config/lunaric/vm_settings.json", R"({"lunaricMCP":{"enabled":true,"localPath":"/src/mcp"}})");
  // The input is valid but has no `lunaricMcp`, so the apply gets an empty optional for that
  // section.
  auto answer = run("set_agent_settings", {{"settings", {{"enabled", false}, {"provider", "anthropic"}, {"model", ""},
                                                         {"confirmHighRisk", true}}}});
  EXPECT_TRUE(answer.contains("err")) << answer;  // the VM does not run
  // Both members must survive; writing a default section would lose the path and turn `enabled`
  // off.
  EXPECT_EQ(json::parse(::test_support::TempDir::read(config_dir() / "vm_settings.json"))["lunaricMCP"],
            json({{"enabled", true}, {"localPath", "/src/mcp"}}));
}

TEST_F(AgentSettingsCommands, ABackendChangeMovesTheChatAndKeepsOnlyTheGivenAdapters) {
  // Stored first so that there is something to lose: a "codex" entry and an old model for
  // "claude-code", neither of which is in the new settings.
  select_settings({{"backend", "tessarine"},
                   {"adapters", {{"codex", {{"command", "codex-acp"}}}, {"claude-code", {{"model", "old"}}}}}});
  auto state = install();
  // The adapter is `node` running a test agent, so the chat can really start a process after the
  // change.
  const json settings = {
      {"backend", "claude-code"},
      {"adapters", {{"claude-code", {{"command", "node"}, {"args", {LUNARIC_ACP_AGENT}}, {"stripApiKey", true}}}}}};
  auto answer = run("set_agent_backend_settings", {{"settings", settings}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  // The answer must equal the input, with no defaults filled in for members that were not given.
  EXPECT_EQ(answer["ok"], settings);
  // Read back through the other command, this shows that the stored adapters were replaced and not
  // merged: "codex" and the old model are gone.
  EXPECT_EQ(run("get_agent_backend_settings")["ok"], settings);
  // The chat now runs the local adapter, and the page was told so.
  EXPECT_TRUE(ready(*state));
  EXPECT_TRUE(page_gets([](const tessarine::chat_test::ordered_json& p) {
    return p.value("type", "") == "session_start" && p.value("backend", "") == "claude-code";
  }));
  // The page must also have been told to empty the old conversation.
  EXPECT_FALSE(of_type("clear").empty());

  // The chat's model picker with Claude Code: a blank model clears the
  // adapter's own and restarts it.
  const auto launches_before = launches();
  // Sent as a chat message, not as a command, because the picker uses that path. Three spaces must
  // count as no model.
  tessarine::handle_message(tessarine::chat_app_of(services_->app), {{"type", "selectModel"}, {"model", "   "}});
  // The "?" default keeps a message without a `model` member from passing as one with an empty
  // model.
  EXPECT_TRUE(page_gets([](const tessarine::chat_test::ordered_json& p) {
    return p.value("type", "") == "session_start" && p.value("model", "?") == "" && !p.contains("needs_setup");
  }));
  // The stored adapter must have no model at all, not an empty string or the spaces that were
  // sent.
  EXPECT_FALSE(sections::read_agent(config_dir()).adapter("claude-code").model);
  // The restart goes on in the background, so the launch count is polled against the one taken
  // before the message.
  EXPECT_TRUE(tessarine::chat_test::eventually([&] { return launches() > launches_before; }));
  EXPECT_TRUE(ready(*state));
}

}  // namespace
}  // namespace app::agent
