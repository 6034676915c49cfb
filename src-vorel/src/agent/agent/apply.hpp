// Applying a change of the agent's settings: to vm_settings.json, to the
// agent program inside the VM (its two files, its extension and service,
// pushed over ssh as root) and to the chat client, restarted or stopped so
// that the chat speaks to the new configuration.
//
//   agent::ApplyContext ctx = agent::apply_context(chat);            // the chat's managed state must exist
//   auto saved = co_await agent::apply_tessarine_settings(ctx, settings, mcp);   // ApplyError
//   co_await agent::apply_backend_settings(ctx, agent_settings);
//   co_await agent::set_agent_model_inner(ctx, "gpt-5");
//
// Every apply holds one process-wide lock from its first write to its last
// step, so two applies (Apply, the chat's model picker, a backend change)
// never interleave their writes and remote steps. Each remote step has its
// time limit (control::run_remote). Failures are ApplyError, whose what() is
// the text the page shows.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/agent/agent_settings/agent_settings.hpp"
#include "core/foundation/base/error.hpp"
#include "core/agent/control/run_remote.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "chat/tessarine/tessarine.hpp"

namespace app::agent {

class ApplyError : public core::Error {
 public:
  using core::Error::Error;
};

// The remote steps, as the agent's log names them.
inline constexpr const char* kExtEnableLabel = "tessarine ext enable + refresh";
inline constexpr const char* kExtDisableLabel = "tessarine ext disable + refresh";
inline constexpr const char* kConfigWriteLabel = "tessarine config write";
inline constexpr const char* kMcpWriteLabel = "tessarine mcp.json write";
inline constexpr const char* kServiceRestartLabel = "tessarine.service enable + restart";
inline constexpr const char* kServiceStopLabel = "tessarine.service stop + disable";

// The scripts that write the two files in the agent's data directory: the
// payload goes to a hidden temporary sibling owned by the service's user,
// then is renamed over the file.
extern const std::string kConfigWriteScript;
extern const std::string kMcpWriteScript;

// What an apply works with: the chat (its managed state, its windows), the
// configuration directory holding vm_settings.json, and the remote steps'
// options (tests shorten the limit).
struct ApplyContext {
  tessarine::ChatApp chat;
  std::shared_ptr<tessarine::TessarineAppState> state;
  std::filesystem::path config_dir;
  core::control::RemoteOptions remote = {};
};

// The application's context: the chat's managed state (ApplyError "agent
// state not initialised" without it) and the configuration directory.
ApplyContext apply_context(const tessarine::ChatApp& chat);

// One agent-category event on the agent's log; dropped without receivers.
void log(const core::tessarine::LogSender& log, core::models::LogLevel level, std::string message);

// Saves the in-VM agent's settings, pushes its configuration into the VM,
// switches its extension and service, and restarts (enabled) or stops the
// chat client. Errors: "failed to write vm_settings.json: {}", "write
// config: {}", "write mcp.json: {}", "restart tessarine.service: {}", or a
// field holding a control character (nothing written then). What was done
// before a failure stays done.
core::rt::Task<void> apply_and_bounce(ApplyContext ctx, core::agent_settings::TessarineSettings settings);

// set_agent_settings: the "lunaricMCP" section when given ("failed to write
// lunaricMCP block: {}"), then apply_and_bounce, then the new gate of the
// agent's web interface.
core::rt::Task<void> apply_tessarine_settings(ApplyContext ctx, core::agent_settings::TessarineSettings settings,
                                              std::optional<core::agent_settings::LunaricMcpSettings> mcp);

// set_agent_backend_settings: the whole "agent" section ("failed to write
// agent block: {}"), the chat client on the new backend, the new gate, the
// VM's state applied once more (not waited for), the chat's initial state.
core::rt::Task<void> apply_backend_settings(ApplyContext ctx, core::agent_settings::AgentSettings settings);

// The in-VM agent's model replaced (as given) and applied; the saved
// settings.
core::rt::Task<core::agent_settings::TessarineSettings> set_agent_model_inner(ApplyContext ctx, std::string model);

// The Claude Code adapter's model (trimmed; blank clears it), saved and
// the chat client restarted with it; the chat is told of the new session.
core::rt::Task<void> set_claude_code_model_inner(ApplyContext ctx, std::string model);

// The chat's model picker: the adapter's model with Claude Code selected,
// the in-VM agent's otherwise. Failures reach the chat as "set model failed:
// {}" ("agent state not initialised" without the chat's state).
core::rt::Task<void> set_model_from_chat(tessarine::ChatApp chat, std::string model);

}  // namespace app::agent
