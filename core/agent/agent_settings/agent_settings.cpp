/*
 * Reads and writes the settings records through tables and templates instead of separate parsing
 * code for each record. Each record has a constexpr table pairing a JSON key with a function that
 * stores the value, and read_record walks that table for both the object and the array form.
 * Writing goes the other way: one template per record builds the JSON value, and the to_json
 * overloads instantiate it for sorted or declaration-ordered output. Alongside these are the
 * adapter lookup, the model hints and the control character check, which reading does not run, so
 * callers must call it themselves.
 */
#include "core/agent/agent_settings/agent_settings.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/json/error.hpp"
#include "core/services/settings/settings_file.hpp"

namespace core::agent_settings {

namespace {

using Json = nlohmann::json;

// One member of a record: its JSON key and how its value is read into the record.
template <class Record>
struct Field {
  std::string_view key;
  // A plain function pointer is enough because the table lambdas capture nothing, and it lets the
  // tables be constexpr.
  void (*read)(Record& record, const Json& value);
};

// A record from an object (members by key, unknown keys ignored) or from an
// array (members by position, missing trailing ones left at their defaults).
template <class Record, std::size_t N>
Record read_record(const Json& v, std::string_view expected, const std::array<Field<Record>, N>& fields) {
  // Starts with the member initialisers, so whatever the input leaves out keeps its default.
  Record record;
  if (v.is_array()) {
    // Must come before the loop, which would otherwise index past the table: seven elements for
    // the six Tessarine fields throw "invalid length 7".
    if (v.size() > N) throw json::Error(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) fields[i].read(record, v[i]);
    return record;
  }
  if (!v.is_object()) throw json::invalid_type(v, expected);
  // Goes in table order, not input order, so when several members are unreadable the error
  // concerns the earliest one in the table.
  for (const auto& field : fields)
    if (const auto it = v.find(field.key); it != v.end()) field.read(record, *it);
  return record;
}

template <class T>
T as(const Json& v) {
  return json::read<T>(v);
}

// Table order is also the positional format: ["c",["a"]] sets command, then args. Reordering
// entries or inserting one in the middle changes what existing arrays mean.
constexpr std::array<Field<LocalAdapterSettings>, 5> kLocalAdapterFields{{
    {"command", [](LocalAdapterSettings& s, const Json& v) { s.command = as<std::optional<std::string>>(v); }},
    {"args", [](LocalAdapterSettings& s, const Json& v) { s.args = as<std::optional<std::vector<std::string>>>(v); }},
    {"workingDir", [](LocalAdapterSettings& s, const Json& v) { s.working_dir = as<std::optional<std::string>>(v); }},
    {"stripApiKey", [](LocalAdapterSettings& s, const Json& v) { s.strip_api_key = as<std::optional<bool>>(v); }},
    {"model", [](LocalAdapterSettings& s, const Json& v) { s.model = as<std::optional<std::string>>(v); }},
}};

constexpr std::array<Field<AgentSettings>, 2> kAgentFields{{
    {"backend", [](AgentSettings& s, const Json& v) { s.backend = as<AgentBackend>(v); }},
    {"adapters",
     [](AgentSettings& s, const Json& v) { s.adapters = as<std::map<std::string, LocalAdapterSettings>>(v); }},
}};

// The optional targets take null as absent, while the plain bool and string ones throw on it.
constexpr std::array<Field<TessarineSettings>, 6> kTessarineFields{{
    {"enabled", [](TessarineSettings& s, const Json& v) { s.enabled = as<bool>(v); }},
    {"provider", [](TessarineSettings& s, const Json& v) { s.provider = as<std::string>(v); }},
    {"model", [](TessarineSettings& s, const Json& v) { s.model = as<std::string>(v); }},
    {"apiKey", [](TessarineSettings& s, const Json& v) { s.api_key = as<std::optional<std::string>>(v); }},
    {"baseUrl", [](TessarineSettings& s, const Json& v) { s.base_url = as<std::optional<std::string>>(v); }},
    {"confirmHighRisk", [](TessarineSettings& s, const Json& v) { s.confirm_high_risk = as<bool>(v); }},
}};

constexpr std::array<Field<LunaricMcpSettings>, 2> kLunaricMcpFields{{
    {"enabled", [](LunaricMcpSettings& s, const Json& v) { s.enabled = as<bool>(v); }},
    {"localPath", [](LunaricMcpSettings& s, const Json& v) { s.local_path = as<std::optional<std::string>>(v); }},
}};

// The writers fill an ordered_json in declaration order and a json in key
// order from the same code.
template <class J, class T>
void put_optional(J& j, const char* key, const std::optional<T>& value) {
  // Tests presence, not content, so an empty string or a false is still written and reads back as
  // present.
  if (value) j[key] = *value;
}

template <class J>
J local_adapter_object(const LocalAdapterSettings& s) {
  J j = J::object();
  put_optional(j, "command", s.command);
  put_optional(j, "args", s.args);
  put_optional(j, "workingDir", s.working_dir);
  put_optional(j, "stripApiKey", s.strip_api_key);
  put_optional(j, "model", s.model);
  return j;
}

template <class J>
J agent_object(const AgentSettings& s) {
  J j = J::object();
  j["backend"] = backend_text(s.backend);
  J adapters = J::object();
  // Passing J down gives nested records the same key order as the outer one. The map iterates by
  // sorted id, so adapters come out in id order even in an ordered_json.
  for (const auto& [id, settings] : s.adapters) adapters[id] = local_adapter_object<J>(settings);
  // Written even when empty, as "adapters":{}.
  j["adapters"] = std::move(adapters);
  return j;
}

template <class J>
J tessarine_object(const TessarineSettings& s) {
  J j = J::object();
  j["enabled"] = s.enabled;
  j["provider"] = s.provider;
  j["model"] = s.model;
  put_optional(j, "apiKey", s.api_key);
  put_optional(j, "baseUrl", s.base_url);
  j["confirmHighRisk"] = s.confirm_high_risk;
  return j;
}

template <class J>
J lunaric_mcp_object(const LunaricMcpSettings& s) {
  J j = J::object();
  j["enabled"] = s.enabled;
  put_optional(j, "localPath", s.local_path);
  return j;
}

bool has_control_character(std::string_view text) {
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void check_field(std::string_view what, std::string_view text) {
  // The message carries the field's label but not its text, which keeps an API key out of the
  // error.
  if (has_control_character(text))
    throw settings::SettingsError(fmt::format("invalid {}: control characters are not allowed", what));
}

}  // namespace

LocalAdapterSettings AgentSettings::adapter(std::string_view id) const {
  // Uses find because the method is const and a lookup must not insert an entry. The map's default
  // comparator needs a std::string key, hence the temporary.
  const auto it = adapters.find(std::string(id));
  return it == adapters.end() ? LocalAdapterSettings{} : it->second;
}

std::string_view default_model_hint(std::string_view provider) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kHints{{
      {"anthropic", "claude-sonnet-4-6"},
      {"openai", "gpt-4o"},
      {"openai-codex", "gpt-5-codex"},
      {"openrouter", "anthropic/claude-3.5-sonnet"},
      {"google", "gemini-2.5-pro"},
      {"deepseek", "deepseek-chat"},
      {"ollama", "llama3.1"},
  }};
  for (const auto& [name, model] : kHints)
    if (name == provider) return model;
  return {};
}

void check_tessarine_fields(const TessarineSettings& settings) {
  check_field("provider", settings.provider);
  check_field("model", settings.model);
  // An absent optional is skipped, and an empty one passes because it has no characters to refuse.
  if (settings.api_key) check_field("API key", *settings.api_key);
  if (settings.base_url) check_field("base URL", *settings.base_url);
}

void to_json(nlohmann::ordered_json& j, const LocalAdapterSettings& s) {
  j = local_adapter_object<nlohmann::ordered_json>(s);
}
void to_json(nlohmann::json& j, const LocalAdapterSettings& s) { j = local_adapter_object<nlohmann::json>(s); }
void to_json(nlohmann::ordered_json& j, const AgentSettings& s) { j = agent_object<nlohmann::ordered_json>(s); }
void to_json(nlohmann::json& j, const AgentSettings& s) { j = agent_object<nlohmann::json>(s); }
void to_json(nlohmann::ordered_json& j, const TessarineSettings& s) { j = tessarine_object<nlohmann::ordered_json>(s); }
void to_json(nlohmann::json& j, const TessarineSettings& s) { j = tessarine_object<nlohmann::json>(s); }
void to_json(nlohmann::ordered_json& j, const LunaricMcpSettings& s) {
  j = lunaric_mcp_object<nlohmann::ordered_json>(s);
}
void to_json(nlohmann::json& j, const LunaricMcpSettings& s) { j = lunaric_mcp_object<nlohmann::json>(s); }

LocalAdapterSettings read_local_adapter_settings(const nlohmann::json& v) {
  return read_record(v, "struct LocalAdapterSettings", kLocalAdapterFields);
}

AgentSettings read_agent_settings(const nlohmann::json& v) {
  return read_record(v, "struct AgentSettings", kAgentFields);
}

TessarineSettings read_tessarine_settings(const nlohmann::json& v) {
  return read_record(v, "struct TessarineSettings", kTessarineFields);
}

LunaricMcpSettings read_lunaric_mcp_settings(const nlohmann::json& v) {
  return read_record(v, "struct LunaricMcpSettings", kLunaricMcpFields);
}

}  // namespace core::agent_settings
