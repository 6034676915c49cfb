// The adapter catalogue: one fixed row per agent backend (its display texts,
// where it runs, its default command line and defaults), and how a local
// adapter's launch is resolved from the user's settings, its row and the
// staged agent runtime.
//
//   const auto& row = agent_adapters::for_backend(settings.backend);
//   auto adapter = settings.adapter(std::string(row.id));
//   auto spawn = agent_adapters::resolved_spawn(adapter, row, agent_runtime::get());
//   auto model = agent_adapters::resolved_model(adapter);   // nothing: the adapter's own
//   bool strip = adapter.strip_api_key.value_or(row.strip_api_key_default);
//
// Rows are written to the pages in declaration order:
// {"id", "display_name", "kind", "default_command", "default_args",
//  "bundled_entry" (null when absent), "strip_api_key_default", "setup_hint",
//  "sessions_via_acp"}. Nothing here fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/agent_runtime/agent_runtime.hpp"
#include "core/agent/agent_settings/agent_backend.hpp"
#include "core/agent/agent_settings/agent_settings.hpp"

namespace core::agent_adapters {

// Where a backend runs: "vm" (inside the VM) or "local-subprocess" (a child
// process on the host speaking the Agent Client Protocol).
enum class AdapterKind { Vm, LocalSubprocess };

struct AgentAdapter {
  std::string_view id;                                // the backend's JSON text
  std::string_view display_name;
  AdapterKind kind = AdapterKind::Vm;
  std::string_view default_command;                   // empty for the VM backend
  std::span<const std::string_view> default_args;
  std::optional<std::string_view> bundled_entry;      // under the runtime's node_modules
  bool strip_api_key_default = false;
  std::string_view setup_hint;
  bool sessions_via_acp = false;
};

// "tessarine", "claude-code", "codex", in this order.
std::span<const AgentAdapter> all();

// The backend's row.
const AgentAdapter& for_backend(agent_settings::AgentBackend backend);

// What a local adapter is started as.
struct ResolvedSpawn {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const ResolvedSpawn&) const = default;
};

// `command` as stored when it is not blank (white space trimmed for the
// test only); otherwise the row's default command.
std::string resolved_command(const agent_settings::LocalAdapterSettings& settings, const AgentAdapter& row);

// In this order: a command that is not blank, with `args` when set and not
// empty, else the row's default arguments; `args` set and not empty, with the
// row's default command; the runtime's node with the one argument of the
// row's bundled entry script, when a runtime is given and holds it (both
// paths as text, bytes that are not UTF-8 as U+FFFD); the row's defaults.
ResolvedSpawn resolved_spawn(const agent_settings::LocalAdapterSettings& settings, const AgentAdapter& row,
                             const std::optional<agent_runtime::BundledRuntime>& runtime);

// `model` trimmed of white space; nothing when absent or blank.
std::optional<std::string> resolved_model(const agent_settings::LocalAdapterSettings& settings);

void to_json(nlohmann::ordered_json& j, AdapterKind kind);
void to_json(nlohmann::ordered_json& j, const AgentAdapter& row);

}  // namespace core::agent_adapters
