// Which agent the chat talks to: the agent program inside the development VM
// (the default) or one of the two local adapters run on the host.
//
// JSON: "tessarine", "claude-code" or "codex"; each is also read from an
// object with that one member holding null ({"codex": null}).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/foundation/json/reader.hpp"

namespace core::agent_settings {

enum class AgentBackend { Tessarine, ClaudeCode, Codex };

// The JSON texts, by enumerator.
inline constexpr std::array<std::string_view, 3> kBackendNames = {"tessarine", "claude-code", "codex"};

// "tessarine", "claude-code", "codex".
std::string_view backend_text(AgentBackend backend);

// The backend of a JSON text; nothing for any other text.
std::optional<AgentBackend> backend_from_text(std::string_view text);

// The backend of a JSON value in either form; nothing for anything else.
std::optional<AgentBackend> backend_from_json(const nlohmann::json& value);

// Written as its text.
void to_json(nlohmann::json& j, AgentBackend backend);
void to_json(nlohmann::ordered_json& j, AgentBackend backend);

}  // namespace core::agent_settings

// json::read<AgentBackend>: either form; anything else fails with the
// reader's texts ("unknown variant `gemini`, expected one of `tessarine`,
// `claude-code`, `codex`").
template <>
struct core::json::Reader<core::agent_settings::AgentBackend> {
  static core::agent_settings::AgentBackend read(const nlohmann::json& v) {
    return read_enum<core::agent_settings::AgentBackend>(v, core::agent_settings::kBackendNames);
  }
};
