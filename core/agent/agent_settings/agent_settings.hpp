// The agent's settings as records: which backend the chat uses and the
// settings of each local adapter (AgentSettings, the "agent" member of
// vm_settings.json), the in-VM agent program's settings (TessarineSettings,
// "tessarine") and whether the desktop's tool server is offered to the agent
// (LunaricMcpSettings, "lunaricMCP"). settings_sections.hpp reads and writes
// them in the file.
//
//   auto s = json::read<TessarineSettings>(value);        // json::Error when unreadable
//   nlohmann::ordered_json shown = s;                      // declaration order (command results)
//   nlohmann::json stored = s;                             // sorted keys (the file)
//   check_tessarine_fields(s);                             // SettingsError on a control character
//   auto claude = agent.adapter("claude-code");            // all-absent when there is none
//
// Reading a record accepts an object (unknown keys ignored, a missing key
// takes the field's default) or an array of the fields in declaration order
// (missing trailing elements take the defaults; a surplus element fails with
// "invalid length {n}, expected fewer elements in array"). Null reads as
// absent for the optional fields and is an error for the others. Writing
// leaves absent optional fields out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/agent_settings/agent_backend.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/services/settings/settings_file.hpp"

namespace core::agent_settings {

// One local adapter's settings; every field optional.
struct LocalAdapterSettings {
  std::optional<std::string> command;            // command: program started instead of the default
  std::optional<std::vector<std::string>> args;  // args
  std::optional<std::string> working_dir;        // workingDir
  std::optional<bool> strip_api_key;             // stripApiKey: absent means the adapter's default
  std::optional<std::string> model;              // model

  bool operator==(const LocalAdapterSettings&) const = default;
};

struct AgentSettings {
  AgentBackend backend = AgentBackend::Tessarine;         // backend
  std::map<std::string, LocalAdapterSettings> adapters;   // adapters, by adapter id

  // A copy of the entry `id` (exact match), or all-absent settings.
  LocalAdapterSettings adapter(std::string_view id) const;

  bool operator==(const AgentSettings&) const = default;
};

// The agent program inside the VM.
struct TessarineSettings {
  bool enabled = false;                        // enabled
  std::string provider = "anthropic";          // provider
  std::string model = "claude-sonnet-4-6";     // model
  std::optional<std::string> api_key;          // apiKey
  std::optional<std::string> base_url;         // baseUrl
  bool confirm_high_risk = true;               // confirmHighRisk

  bool operator==(const TessarineSettings&) const = default;
};

struct LunaricMcpSettings {
  bool enabled = false;                   // enabled
  std::optional<std::string> local_path;  // localPath

  bool operator==(const LunaricMcpSettings&) const = default;
};

// The default model of a provider, by exact (case-sensitive) match:
// "anthropic" claude-sonnet-4-6, "openai" gpt-4o, "openai-codex" gpt-5-codex,
// "openrouter" anthropic/claude-3.5-sonnet, "google" gemini-2.5-pro,
// "deepseek" deepseek-chat, "ollama" llama3.1; empty for any other text.
std::string_view default_model_hint(std::string_view provider);

// Refuses a provider, model, API key or base URL holding a control character
// (U+0000 to U+001F, U+007F): each is written into one line of the agent's
// configuration file, where a line break would add lines of its own.
// Checked in that order; throws settings::SettingsError
//   "invalid provider: control characters are not allowed"
//   "invalid model: control characters are not allowed"
//   "invalid API key: control characters are not allowed"
//   "invalid base URL: control characters are not allowed"
void check_tessarine_fields(const TessarineSettings& settings);

void to_json(nlohmann::ordered_json& j, const LocalAdapterSettings& s);
void to_json(nlohmann::json& j, const LocalAdapterSettings& s);
void to_json(nlohmann::ordered_json& j, const AgentSettings& s);
void to_json(nlohmann::json& j, const AgentSettings& s);
void to_json(nlohmann::ordered_json& j, const TessarineSettings& s);
void to_json(nlohmann::json& j, const TessarineSettings& s);
void to_json(nlohmann::ordered_json& j, const LunaricMcpSettings& s);
void to_json(nlohmann::json& j, const LunaricMcpSettings& s);

LocalAdapterSettings read_local_adapter_settings(const nlohmann::json& v);
AgentSettings read_agent_settings(const nlohmann::json& v);
TessarineSettings read_tessarine_settings(const nlohmann::json& v);
LunaricMcpSettings read_lunaric_mcp_settings(const nlohmann::json& v);

}  // namespace core::agent_settings

// json::read<T> for the four records (the forms above; json::Error on failure).
template <>
struct core::json::Reader<core::agent_settings::LocalAdapterSettings> {
  static auto read(const nlohmann::json& v) { return core::agent_settings::read_local_adapter_settings(v); }
};
template <>
struct core::json::Reader<core::agent_settings::AgentSettings> {
  static auto read(const nlohmann::json& v) { return core::agent_settings::read_agent_settings(v); }
};
template <>
struct core::json::Reader<core::agent_settings::TessarineSettings> {
  static auto read(const nlohmann::json& v) { return core::agent_settings::read_tessarine_settings(v); }
};
template <>
struct core::json::Reader<core::agent_settings::LunaricMcpSettings> {
  static auto read(const nlohmann::json& v) { return core::agent_settings::read_lunaric_mcp_settings(v); }
};
