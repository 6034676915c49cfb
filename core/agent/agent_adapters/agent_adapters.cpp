#include "core/agent/agent_adapters/agent_adapters.hpp"

#include <array>

#include "core/foundation/base/text.hpp"

namespace core::agent_adapters {

namespace {

using agent_settings::AgentBackend;

constexpr std::array<std::string_view, 2> kClaudeCodeArgs = {"-y", "@zed-industries/claude-code-acp@0.16.2"};
constexpr std::array<std::string_view, 2> kCodexArgs = {"-y", "@agentclientprotocol/codex-acp"};

// Indexed by AgentBackend.
constexpr std::array<AgentAdapter, 3> kCatalogue{{
    {
        .id = "tessarine",
        .display_name = "Tessarine (VM)",
        .kind = AdapterKind::Vm,
        .default_command = "",
        .default_args = {},
        .bundled_entry = std::nullopt,
        .strip_api_key_default = false,
        .setup_hint = "Runs inside the Lunaric VM. Provider / model / API key fields below configure it.",
        .sessions_via_acp = false,
    },
    {
        .id = "claude-code",
        .display_name = "Claude Code",
        .kind = AdapterKind::LocalSubprocess,
        .default_command = "npx",
        .default_args = kClaudeCodeArgs,
        .bundled_entry = "@zed-industries/claude-code-acp/dist/index.js",
        .strip_api_key_default = true,
        .setup_hint =
            "Prerequisite: sign in to Claude once by running `claude /login` in any terminal on this Mac "
            "(requires the Claude Code CLI). The chat adapter itself ships with the app and picks up your "
            "Pro / Max / Team sign-in automatically.",
        .sessions_via_acp = true,
    },
    {
        .id = "codex",
        .display_name = "OpenAI Codex (local)",
        .kind = AdapterKind::LocalSubprocess,
        .default_command = "npx",
        .default_args = kCodexArgs,
        .bundled_entry = std::nullopt,
        .strip_api_key_default = false,
        .setup_hint =
            "Prerequisite: install the Codex CLI and run its login flow. Set `OPENAI_API_KEY` if your account "
            "requires it. The ACP bridge auto-installs via `npx -y` on first launch.",
        .sessions_via_acp = true,
    },
}};

bool is_blank(std::string_view s) { return text::trim_white_space(s).empty(); }

std::vector<std::string> texts(std::span<const std::string_view> items) { return {items.begin(), items.end()}; }

}  // namespace

std::span<const AgentAdapter> all() { return kCatalogue; }

const AgentAdapter& for_backend(AgentBackend backend) {
  switch (backend) {
    case AgentBackend::ClaudeCode:
      return kCatalogue[1];
    case AgentBackend::Codex:
      return kCatalogue[2];
    case AgentBackend::Tessarine:
      break;
  }
  return kCatalogue[0];
}

std::string resolved_command(const agent_settings::LocalAdapterSettings& settings, const AgentAdapter& row) {
  if (settings.command && !is_blank(*settings.command)) return *settings.command;
  return std::string(row.default_command);
}

ResolvedSpawn resolved_spawn(const agent_settings::LocalAdapterSettings& settings, const AgentAdapter& row,
                             const std::optional<agent_runtime::BundledRuntime>& runtime) {
  const bool has_args = settings.args && !settings.args->empty();
  if (settings.command && !is_blank(*settings.command))
    return {resolved_command(settings, row), has_args ? *settings.args : texts(row.default_args)};
  if (has_args) return {resolved_command(settings, row), *settings.args};
  if (runtime && row.bundled_entry) {
    if (auto script = runtime->entry(*row.bundled_entry))
      return {agent_runtime::path_text(runtime->node_path), {agent_runtime::path_text(*script)}};
  }
  return {std::string(row.default_command), texts(row.default_args)};
}

std::optional<std::string> resolved_model(const agent_settings::LocalAdapterSettings& settings) {
  if (!settings.model) return std::nullopt;
  const std::string_view model = text::trim_white_space(*settings.model);
  if (model.empty()) return std::nullopt;
  return std::string(model);
}

void to_json(nlohmann::ordered_json& j, AdapterKind kind) {
  j = kind == AdapterKind::Vm ? "vm" : "local-subprocess";
}

void to_json(nlohmann::ordered_json& j, const AgentAdapter& row) {
  nlohmann::ordered_json args = nlohmann::ordered_json::array();
  for (auto arg : row.default_args) args.push_back(arg);
  j = nlohmann::ordered_json::object();
  j["id"] = row.id;
  j["display_name"] = row.display_name;
  j["kind"] = row.kind;
  j["default_command"] = row.default_command;
  j["default_args"] = std::move(args);
  j["bundled_entry"] = row.bundled_entry ? nlohmann::ordered_json(*row.bundled_entry) : nlohmann::ordered_json();
  j["strip_api_key_default"] = row.strip_api_key_default;
  j["setup_hint"] = row.setup_hint;
  j["sessions_via_acp"] = row.sessions_via_acp;
}

}  // namespace core::agent_adapters
