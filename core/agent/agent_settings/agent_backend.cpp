/*
 * Converts AgentBackend to and from its JSON text through one table, kBackendNames, where a name's
 * position is its enumerator's value.
 */
#include "core/agent/agent_settings/agent_backend.hpp"

#include <cstddef>

namespace core::agent_settings {

std::string_view backend_text(AgentBackend backend) {
  const auto index = static_cast<std::size_t>(backend);
  // A value outside the enumeration yields the first name instead of reading past the table.
  return index < kBackendNames.size() ? kBackendNames[index] : kBackendNames[0];
}

std::optional<AgentBackend> backend_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kBackendNames.size(); ++i)
    if (kBackendNames[i] == text) return static_cast<AgentBackend>(i);
  return std::nullopt;
}

std::optional<AgentBackend> backend_from_json(const nlohmann::json& value) {
  if (value.is_string()) return backend_from_text(value.get_ref<const std::string&>());
  // The size test must precede begin(), which cannot be dereferenced for an empty object.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return backend_from_text(value.begin().key());
  return std::nullopt;
}

void to_json(nlohmann::json& j, AgentBackend backend) { j = backend_text(backend); }
void to_json(nlohmann::ordered_json& j, AgentBackend backend) { j = backend_text(backend); }

}  // namespace core::agent_settings
