#include "core/agent/agent_adapters/agent_adapters.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"
#include "support/temp_dir.hpp"

namespace core::agent_adapters {
namespace {

namespace fs = std::filesystem;
using agent_runtime::BundledRuntime;
using agent_settings::AgentBackend;
using agent_settings::LocalAdapterSettings;
using test_support::TempDir;

// Settings with the given command and arguments, the rest absent.
LocalAdapterSettings launch(std::optional<std::string> command, std::optional<std::vector<std::string>> args = {}) {
  LocalAdapterSettings s;
  s.command = std::move(command);
  s.args = std::move(args);
  return s;
}

constexpr const char* kClaudeEntry = "@zed-industries/claude-code-acp/dist/index.js";

// A staged runtime under `resources`: lunaric-node beside agent-runtime,
// which holds the Claude Code adapter's entry script and a manifest.
BundledRuntime stage_runtime(const TempDir& tmp, const std::string& resources) {
  fs::path node = tmp.write(resources + "/lunaric-node", "#!/bin/sh\n");
  fs::permissions(node, fs::perms(0755));
  tmp.write(resources + "/agent-runtime/node_modules/" + kClaudeEntry, "// entry\n");
  tmp.write(resources + "/agent-runtime/manifest.json", "{}");
  auto runtime = agent_runtime::runtime_in(tmp / resources, tmp / (resources + "/agent-runtime"));
  if (!runtime) throw std::runtime_error("runtime not staged");
  return *runtime;
}

TEST(AdapterCatalogue, ListsTheThreeRowsInDeclarationOrder) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : all()) rows.push_back(row);
  const std::string want = R"rows([
  {
    "id": "tessarine",
    "display_name": "Tessarine (VM)",
    "kind": "vm",
    "default_command": "",
    "default_args": [],
    "bundled_entry": null,
    "strip_api_key_default": false,
    "setup_hint": "Runs inside the Lunaric VM. Provider / model / API key fields below configure it.",
    "sessions_via_acp": false
  },
  {
    "id": "claude-code",
    "display_name": "Claude Code",
    "kind": "local-subprocess",
    "default_command": "npx",
    "default_args": [
      "-y",
      "@zed-industries/claude-code-acp@0.16.2"
    ],
    "bundled_entry": "@zed-industries/claude-code-acp/dist/index.js",
    "strip_api_key_default": true,
    "setup_hint": "Prerequisite: sign in to Claude once by running `claude /login` in any terminal on this Mac (requires the Claude Code CLI). The chat adapter itself ships with the app and picks up your Pro / Max / Team sign-in automatically.",
    "sessions_via_acp": true
  },
  {
    "id": "codex",
    "display_name": "OpenAI Codex (local)",
    "kind": "local-subprocess",
    "default_command": "npx",
    "default_args": [
      "-y",
      "@agentclientprotocol/codex-acp"
    ],
    "bundled_entry": null,
    "strip_api_key_default": false,
    "setup_hint": "Prerequisite: install the Codex CLI and run its login flow. Set `OPENAI_API_KEY` if your account requires it. The ACP bridge auto-installs via `npx -y` on first launch.",
    "sessions_via_acp": true
  }
])rows";
  EXPECT_EQ(json::pretty(rows), want);
}

TEST(AdapterCatalogue, EachBackendHasItsOwnRow) {
  for (auto backend : {AgentBackend::Tessarine, AgentBackend::ClaudeCode, AgentBackend::Codex})
    EXPECT_EQ(for_backend(backend).id, agent_settings::backend_text(backend));
  EXPECT_EQ(&for_backend(AgentBackend::Codex), &all()[2]);
}

TEST(AdapterCatalogue, ResolvesTheLaunchFromSettingsRowAndRuntime) {
  TempDir tmp;
  const BundledRuntime runtime = stage_runtime(tmp, "res");
  const std::string node = (tmp / "res/lunaric-node").string();
  const std::string script = (tmp / "res/agent-runtime/node_modules" / kClaudeEntry).string();
  BundledRuntime without_entry = runtime;
  without_entry.root = tmp / "elsewhere";

  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    AgentBackend backend;
    LocalAdapterSettings settings;
    std::optional<BundledRuntime> runtime;
    ResolvedSpawn want;
  };
  const Case cases[] = {
      {"claude-code, nothing set, runtime", AgentBackend::ClaudeCode, {}, runtime, {node, {script}}},
      {"claude-code, nothing set, no runtime", AgentBackend::ClaudeCode, {}, std::nullopt,
       {"npx", {"-y", "@zed-industries/claude-code-acp@0.16.2"}}},
      {"claude-code, runtime without the entry script", AgentBackend::ClaudeCode, {}, without_entry,
       {"npx", {"-y", "@zed-industries/claude-code-acp@0.16.2"}}},
      {"claude-code, a blank command is ignored", AgentBackend::ClaudeCode, launch("  "), runtime,
       {node, {script}}},
      {"claude-code, only args: npx even with a runtime", AgentBackend::ClaudeCode, launch(std::nullopt, Args{"--debug"}),
       runtime, {"npx", {"--debug"}}},
      {"claude-code, empty args count as none", AgentBackend::ClaudeCode, launch(std::nullopt, Args{}), runtime,
       {node, {script}}},
      {"claude-code, empty args, no runtime", AgentBackend::ClaudeCode, launch(std::nullopt, Args{}), std::nullopt,
       {"npx", {"-y", "@zed-industries/claude-code-acp@0.16.2"}}},
      {"claude-code, command and args, command untrimmed", AgentBackend::ClaudeCode,
       launch(" /opt/node ", Args{"a", "b"}), runtime, {" /opt/node ", {"a", "b"}}},
      {"codex, only a command keeps the default args", AgentBackend::Codex, launch("/opt/node/bin/npx"),
       runtime, {"/opt/node/bin/npx", {"-y", "@agentclientprotocol/codex-acp"}}},
      {"codex, nothing set: no bundled entry, npx", AgentBackend::Codex, {}, runtime,
       {"npx", {"-y", "@agentclientprotocol/codex-acp"}}},
      {"codex, command with empty args", AgentBackend::Codex, launch("c", Args{}), std::nullopt,
       {"c", {"-y", "@agentclientprotocol/codex-acp"}}},
      {"other fields do not matter", AgentBackend::Codex,
       LocalAdapterSettings{std::nullopt, std::nullopt, "/w", true, "m"}, std::nullopt,
       {"npx", {"-y", "@agentclientprotocol/codex-acp"}}},
  };
  for (const auto& c : cases) {
    const auto& row = for_backend(c.backend);
    EXPECT_EQ(resolved_spawn(c.settings, row, c.runtime), c.want) << c.what;
  }

  EXPECT_EQ(resolved_command(launch("  "), for_backend(AgentBackend::Codex)), "npx");
  EXPECT_EQ(resolved_command(launch("\u3000"), for_backend(AgentBackend::Codex)), "npx");
  EXPECT_EQ(resolved_command(launch(" c "), for_backend(AgentBackend::Codex)), " c ");
  EXPECT_EQ(resolved_command({}, for_backend(AgentBackend::Tessarine)), "");
}

TEST(AdapterCatalogue, RuntimePathsThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir tmp;
  const BundledRuntime runtime = stage_runtime(tmp, "res-\xff");
  const std::string base = tmp.path().string() + "/res-\xEF\xBF\xBD";
  EXPECT_EQ(resolved_spawn({}, for_backend(AgentBackend::ClaudeCode), runtime),
            (ResolvedSpawn{base + "/lunaric-node", {base + "/agent-runtime/node_modules/" + kClaudeEntry}}));
}

TEST(AdapterCatalogue, ResolvedModelIsTrimmedAndBlankIsNone) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"  opus  ", "opus"},
      {"\u3000claude-opus-4-7\u00a0", "claude-opus-4-7"},
      {"a b", "a b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolved_model(LocalAdapterSettings{std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.model}), c.want) << c.model.value_or("(absent)");
}

}  // namespace
}  // namespace core::agent_adapters
