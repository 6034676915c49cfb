// The agent's three members of the shared settings file vm_settings.json in
// the configuration directory: "agent" (AgentSettings), "tessarine"
// (TessarineSettings) and "lunaricMCP" (LunaricMcpSettings). The rest of the
// file belongs to the VM settings and passes through every write unchanged.
//
//   auto agent = agent_settings::read_agent(config_dir);        // never fails
//   agent.backend = AgentBackend::Codex;
//   agent_settings::write_agent(config_dir, agent);             // settings::SettingsError
//
// Readers take the file as it is: a missing file, anything but a regular
// file, one over 4 MiB, text that is not exactly one JSON value (a member
// named twice at any depth included), a value that is not an object, a
// missing member or a member that does not read as its record (any field of
// the wrong type) gives the whole section's defaults. Nothing is written.
//
// Writers go through the file's one writer (settings::update_json_sidecar_with):
// the member is replaced whole by the record (absent fields left out, keys
// sorted), under the process-wide lock, through a private temporary sibling
// renamed over the file, mode 0600. A file that exists but is not a readable
// JSON object is refused and left as it was. They throw its SettingsError
// texts, for example "vm_settings.json is not a JSON object; refusing to
// overwrite it" or "write tmp: {os error}".
//
// Blocking file I/O: call from the blocking pool.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/agent/agent_settings/agent_settings.hpp"

namespace core::agent_settings {

inline constexpr const char* kAgentSection = "agent";
inline constexpr const char* kTessarineSection = "tessarine";
inline constexpr const char* kLunaricMcpSection = "lunaricMCP";

// The file's object; an empty object when the file is missing, unreadable,
// over the cap, not JSON or not an object.
nlohmann::json load_root(const std::filesystem::path& config_dir);

// The "agent" member; its defaults (backend tessarine, no adapters) when it
// cannot be read. An object member "claudeCode" beside the fields is read as
// the settings of the adapter "claude-code" when `adapters` has no such entry
// (all-absent when it is not readable), also when the rest of the section is
// not; the next write_agent drops it.
AgentSettings read_agent(const std::filesystem::path& config_dir);
void write_agent(const std::filesystem::path& config_dir, const AgentSettings& settings);

// The "tessarine" member; TessarineSettings{} when it cannot be read.
TessarineSettings read_tessarine(const std::filesystem::path& config_dir);
void write_tessarine(const std::filesystem::path& config_dir, const TessarineSettings& settings);

// The "lunaricMCP" member; LunaricMcpSettings{} when it cannot be read.
LunaricMcpSettings read_lunaric_mcp(const std::filesystem::path& config_dir);
void write_lunaric_mcp(const std::filesystem::path& config_dir, const LunaricMcpSettings& settings);

}  // namespace core::agent_settings
