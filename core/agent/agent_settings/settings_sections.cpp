#include "core/agent/agent_settings/settings_sections.hpp"

#include <optional>

#include "core/foundation/base/file.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/services/settings/settings_file.hpp"

namespace core::agent_settings {

namespace fs = std::filesystem;

namespace {

// The file's value, whatever JSON it holds; nothing when it cannot be read or parsed.
std::optional<nlohmann::json> load_value(const fs::path& config_dir) {
  auto bytes = file::read_file(settings::settings_file_path(config_dir), file::kSettingsFileMax);
  if (!bytes) return std::nullopt;
  try {
    return json::parse(*bytes);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

// The member `key` of the file's object, or nothing.
std::optional<nlohmann::json> load_section(const fs::path& config_dir, const char* key) {
  auto root = load_value(config_dir);
  if (!root || !root->is_object()) return std::nullopt;
  const auto it = root->find(key);
  if (it == root->end()) return std::nullopt;
  return std::move(*it);
}

// The section read as its record, or the record's defaults.
template <class Record>
Record read_or_default(const nlohmann::json& section) {
  try {
    return json::read<Record>(section);
  } catch (const json::Error&) {
    return Record{};
  }
}

template <class Record>
void write_section(const fs::path& config_dir, const char* key, const Record& record) {
  const nlohmann::json value = record;
  settings::update_json_sidecar_with(config_dir, [&](nlohmann::json& root) { root[key] = value; });
}

}  // namespace

nlohmann::json load_root(const fs::path& config_dir) {
  auto root = load_value(config_dir);
  if (!root || !root->is_object()) return nlohmann::json::object();
  return std::move(*root);
}

AgentSettings read_agent(const fs::path& config_dir) {
  auto section = load_section(config_dir, kAgentSection);
  if (!section) return {};
  AgentSettings settings = read_or_default<AgentSettings>(*section);
  // Older files kept the Claude Code adapter's settings in "claudeCode"; an
  // entry in `adapters` wins (try_emplace leaves it as it is).
  if (section->is_object()) {
    const auto legacy = section->find("claudeCode");
    if (legacy != section->end())
      settings.adapters.try_emplace("claude-code", read_or_default<LocalAdapterSettings>(*legacy));
  }
  return settings;
}

void write_agent(const fs::path& config_dir, const AgentSettings& settings) {
  write_section(config_dir, kAgentSection, settings);
}

TessarineSettings read_tessarine(const fs::path& config_dir) {
  auto section = load_section(config_dir, kTessarineSection);
  return section ? read_or_default<TessarineSettings>(*section) : TessarineSettings{};
}

void write_tessarine(const fs::path& config_dir, const TessarineSettings& settings) {
  write_section(config_dir, kTessarineSection, settings);
}

LunaricMcpSettings read_lunaric_mcp(const fs::path& config_dir) {
  auto section = load_section(config_dir, kLunaricMcpSection);
  return section ? read_or_default<LunaricMcpSettings>(*section) : LunaricMcpSettings{};
}

void write_lunaric_mcp(const fs::path& config_dir, const LunaricMcpSettings& settings) {
  write_section(config_dir, kLunaricMcpSection, settings);
}

}  // namespace core::agent_settings
