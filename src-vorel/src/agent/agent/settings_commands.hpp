// The pages' access to the agent's settings: the adapter catalogue, the
// staged runtime, the "agent" section (which backend the chat uses and the
// local adapters' settings) and the in-VM agent's settings with the
// provider table and model catalogue the Agent card offers. The three
// changing commands run the applies of apply.hpp; their error texts reach
// the page unchanged.
//
//   get_agent_runtime_status, list_agent_adapters, get_agent_backend_label,
//   get_agent_backend_settings, get_agent_settings,
//   set_agent_backend_settings {settings}, set_agent_model {model},
//   set_agent_settings {settings}
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/agent/agent_settings/agent_settings.hpp"
#include "core/foundation/json/reader.hpp"

namespace app::agent {

// The AgentSettingsView of `settings`: {settings, lunaric_mcp (read from the
// file now), providers (the seven rows), model_catalog (the provider's, by
// exact match), default_model_hint}. Blocking (a small file read).
nlohmann::ordered_json build_view(const core::agent_settings::TessarineSettings& settings,
                                  const std::filesystem::path& config_dir);

// set_agent_settings's argument: an object (or an array of its values in
// this order) with enabled, provider, model and confirmHighRisk required,
// apiKey, baseUrl (null, missing or empty: none) and lunaricMcp {enabled,
// localPath (trimmed; blank: none)} optional. Throws the reader's texts
// ("missing field `enabled`").
struct AgentSettingsInput {
  core::agent_settings::TessarineSettings settings;
  std::optional<core::agent_settings::LunaricMcpSettings> lunaric_mcp;
};
AgentSettingsInput read_settings_input(const nlohmann::json& value);

commands::CommandList settings_commands();

}  // namespace app::agent

template <>
struct core::json::Reader<app::agent::AgentSettingsInput> {
  static app::agent::AgentSettingsInput read(const nlohmann::json& v) { return app::agent::read_settings_input(v); }
};
