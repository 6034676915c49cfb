/*
 * Carries a settings change outward in a fixed order: the local settings file, then for the in-VM
 * agent the scripts run in the VM, then the chat client and finally its pages. The functions open
 * to callers take the lock and hand over to the ones ending in _locked, which rely on it being
 * held and do not take it themselves. A model change reads the stored settings under that lock,
 * replaces the model and follows the same path as a full change. Expected failures of the writes
 * and checked steps are turned into ApplyError on the way; a failure ends the sequence without
 * undoing earlier steps.
 */
#include "agent/agent/apply.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/agent/agent.hpp"
#include "core/agent/agent_settings/settings_sections.hpp"
#include "core/agent/agent_settings/tessarine_files.hpp"
#include "core/foundation/base/text.hpp"
#include "core/tools/mcp/port.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/services/settings/settings_file.hpp"
#include "core/chat/tessarine/acp_types.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "chat/tessarine/chat_events.hpp"
#include "vm/vm/app_state.hpp"

namespace app::agent {

namespace rt = core::rt;
namespace sections = core::agent_settings;
using core::agent_settings::AgentBackend;
using core::agent_settings::AgentSettings;
using core::agent_settings::LunaricMcpSettings;
using core::agent_settings::TessarineSettings;
using core::models::LogLevel;
using core::tessarine::TessarineError;

// Reads the file's content from standard input. The two systemd calls come first because chown
// needs the tessarine account, which systemd-sysusers can create; their own failure is ignored,
// but set -e ends the script at a chown without the account. Owner and mode are set before the mv,
// so the file never stands under its final name with others. The trap clears the temporary file
// after a failure and finds nothing left after a successful mv.
const std::string kConfigWriteScript =
    "set -e\n"
    "systemd-sysusers 2>/dev/null || true\n"
    "systemd-tmpfiles --create 2>/dev/null || true\n"
    "mkdir -p /var/lib/tessarine\n"
    "chown tessarine:tessarine /var/lib/tessarine\n"
    "chmod 0750 /var/lib/tessarine\n"
    "tmp=/var/lib/tessarine/.config.yaml.tmp\n"
    "trap 'rm -f \"$tmp\"' EXIT\n"
    "cat > \"$tmp\"\n"
    "chown tessarine:tessarine \"$tmp\"\n"
    "chmod 0600 \"$tmp\"\n"
    "mv \"$tmp\" /var/lib/tessarine/tessarine.config.yaml\n";

// Creates no account itself, so it relies on one being there; in an apply the configuration script
// has run just before. Mode 0640, unlike the 0600 of the configuration file, lets the group read
// it.
const std::string kMcpWriteScript =
    "set -e\n"
    "mkdir -p /var/lib/tessarine\n"
    "chown tessarine:tessarine /var/lib/tessarine\n"
    "chmod 0750 /var/lib/tessarine\n"
    "tmp=/var/lib/tessarine/.mcp.json.tmp\n"
    "trap 'rm -f \"$tmp\"' EXIT\n"
    "cat > \"$tmp\"\n"
    "chown tessarine:tessarine \"$tmp\"\n"
    "chmod 0640 \"$tmp\"\n"
    "mv \"$tmp\" /var/lib/tessarine/mcp.json\n";

namespace {

// With && the refresh runs only if the switch worked, and a failure of either one is the script's
// exit status.
constexpr const char* kExtEnableScript = "lunaricctl ext enable tessarine && lunaricctl ext refresh";
constexpr const char* kExtDisableScript = "lunaricctl ext disable tessarine && lunaricctl ext refresh";
// Two separate lines, so the restart is tried even when enable fails, and the exit status is that
// of the restart.
constexpr const char* kServiceRestartScript = "systemctl enable tessarine.service\nsystemctl restart tessarine.service\n";
// Each || true lets the script go on and end with 0 when the service is already gone or was never
// enabled.
constexpr const char* kServiceStopScript =
    "systemctl stop tessarine.service || true\nsystemctl disable tessarine.service || true\n";

// Applies run one at a time, whoever starts them.
rt::AsyncMutex& apply_lock() {
  // A function-local static is created at first use, thread-safely, and is the same object for all
  // callers.
  static rt::AsyncMutex lock;
  return lock;
}

// A section write on the blocking pool; its failure as "{prefix}: {text}".
template <class Write>
rt::Task<void> write_section(std::string prefix, Write write) {
  // Runs on another thread, so it owns both the prefix and the write. A SettingsError comes back
  // as text and is thrown as ApplyError once the coroutine has resumed: "failed to write agent
  // block" with the error "disk full" gives "failed to write agent block: disk full". Other
  // exceptions are not translated.
  auto guarded = [prefix = std::move(prefix), write = std::move(write)]() -> std::optional<std::string> {
    try {
      write();
      return std::nullopt;
    } catch (const core::settings::SettingsError& e) {
      return fmt::format("{}: {}", prefix, e.what());
    }
  };
  auto job = rt::spawn_blocking(std::move(guarded));
  const std::optional<std::string> failure = co_await std::move(job);
  if (failure) throw ApplyError(*failure);
}

// The context is held by reference across the suspension, so a caller must await the task while
// its own context lives. The entry points take theirs by value and await each step before they
// return.
rt::Task<std::string> remote(const ApplyContext& ctx, std::optional<std::string> payload, std::string script,
                             std::string label) {
  auto step = core::control::run_remote(std::move(payload), *ctx.state->paths, std::move(script), std::move(label),
                                        ctx.state->log, true, ctx.remote);
  co_return co_await std::move(step);
}

// A step whose failure has been logged (or needs no line) and stops nothing.
rt::Task<void> remote_unchecked(const ApplyContext& ctx, std::string script, std::string label) {
  try {
    auto step = remote(ctx, std::nullopt, std::move(script), std::move(label));
    co_await std::move(step);
  } catch (const TessarineError&) {
    // Logged by the step when the VM answered; silent when it does not run.
  }
}

// A step whose failure ends the apply with "{prefix}: {error}".
rt::Task<void> remote_checked(const ApplyContext& ctx, std::optional<std::string> payload, std::string script,
                              std::string label, const char* prefix) {
  // Filled in the handler and thrown after it as ApplyError. With the VM stopped and the prefix
  // "write config", the page reads "write config: Lunaric VM isn't running. Start the VM and try
  // again."
  std::optional<std::string> failure;
  try {
    auto step = remote(ctx, std::move(payload), std::move(script), std::move(label));
    co_await std::move(step);
  } catch (const TessarineError& e) {
    failure = fmt::format("{}: {}", prefix, e.what());
  }
  if (failure) throw ApplyError(*failure);
}

rt::Task<void> push_initial_state_on_pool(tessarine::ChatApp chat) {
  auto push = [chat] { tessarine::push_initial_state(chat); };
  co_await rt::spawn_blocking(push);
}

// Does nothing when the web API's state or its gate does not exist. The gate is worked out from
// the configuration directory, so callers send it after their writes.
void publish_gate(const ApplyContext& ctx) {
  auto api = ctx.chat.app.try_state<AgentApiAppState>();
  if (api && api->gate) api->gate->send(current_agent_gate(ctx.config_dir));
}

// The order matters: the old client is stopped first, and the tool server is announced before the
// new start, so that the start comes after it. The pointer is taken by value to keep the client
// alive throughout.
rt::Task<void> bounce_acp(std::shared_ptr<core::tessarine::TessarineAcp> acp) {
  co_await acp->stop();
  tessarine::announce_tool_server(*acp);
  co_await acp->start_with(std::nullopt);
}

rt::Task<void> stop_acp(std::shared_ptr<core::tessarine::TessarineAcp> acp) { co_await acp->stop(); }

rt::Task<void> apply_and_bounce_locked(const ApplyContext& ctx, TessarineSettings settings) {
  // Each field is written into one line of the agent's configuration file.
  try {
    // Runs before the first write. A model of "m\nx: y" would otherwise put a second line, "x: y",
    // into the YAML file. The error text passes on without a prefix.
    sections::check_tessarine_fields(settings);
  } catch (const core::settings::SettingsError& e) {
    throw ApplyError(e.what());
  }
  // Directory and settings are copied because the write runs on a pool thread and the settings are
  // still needed below.
  auto write = [dir = ctx.config_dir, settings] { sections::write_tessarine(dir, settings); };
  auto saving = write_section("failed to write vm_settings.json", std::move(write));
  co_await std::move(saving);
  log(ctx.state->log, LogLevel::Info,
      fmt::format("Agent settings saved: provider={} model={} enabled={}", settings.provider, settings.model,
                  settings.enabled ? "true" : "false"));

  // Only the chosen branch is called. With the VM stopped this step passes silently, and the
  // configuration write below is the one that ends the apply and gives the reason.
  auto ext = settings.enabled ? remote_unchecked(ctx, kExtEnableScript, kExtEnableLabel)
                              : remote_unchecked(ctx, kExtDisableScript, kExtDisableLabel);
  co_await std::move(ext);

  // Both files are written even when the agent is switched off, and before the restart, so that
  // the service starts with the new content.
  auto config = remote_checked(ctx, sections::render_tessarine_yaml(settings), kConfigWriteScript,
                               kConfigWriteLabel, "write config");
  co_await std::move(config);
  // The agent reaches the tool server on the port it actually listens on.
  auto mcp = remote_checked(ctx, sections::render_tessarine_mcp_json(core::mcp::port_in_force()), kMcpWriteScript,
                            kMcpWriteLabel, "write mcp.json");
  co_await std::move(mcp);

  if (settings.enabled) {
    auto restart = remote_checked(ctx, std::nullopt, kServiceRestartScript, kServiceRestartLabel,
                                  "restart tessarine.service");
    co_await std::move(restart);
    // Reached only after the service restart has succeeded; a failed checked step throws earlier
    // and leaves the running chat client alone.
    auto bounce = bounce_acp(ctx.state->acp);
    co_await std::move(bounce);
  } else {
    auto stop_service = remote_unchecked(ctx, kServiceStopScript, kServiceStopLabel);
    co_await std::move(stop_service);
    auto stop = stop_acp(ctx.state->acp);
    co_await std::move(stop);
  }
  // Comes last, so that the pages are told the state after the client's restart or stop.
  auto push = push_initial_state_on_pool(ctx.chat);
  co_await std::move(push);
}

rt::Task<TessarineSettings> set_agent_model_locked(const ApplyContext& ctx, std::string model) {
  auto read = [dir = ctx.config_dir] { return sections::read_tessarine(dir); };
  // Read under the lock, so no other apply can write the section between this read and the write
  // that follows, which would lose its change.
  TessarineSettings settings = co_await rt::spawn_blocking(read);
  settings.model = std::move(model);
  auto applying = apply_and_bounce_locked(ctx, settings);
  co_await std::move(applying);
  co_return settings;
}

rt::Task<void> set_claude_code_model_locked(const ApplyContext& ctx, std::string model) {
  auto read = [dir = ctx.config_dir] { return sections::read_agent(dir); };
  AgentSettings settings = co_await rt::spawn_blocking(read);
  // For example, " opus " is stored as "opus", while "   " becomes empty and clears the stored
  // model.
  const std::string trimmed(core::text::trim_white_space(model));
  // The subscript adds an entry for the adapter if there is none yet.
  auto& entry = settings.adapters["claude-code"];
  entry.model = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  auto write = [dir = ctx.config_dir, settings] { sections::write_agent(dir, settings); };
  auto saving = write_section("failed to write agent block", std::move(write));
  co_await std::move(saving);
  log(ctx.state->log, LogLevel::Info, fmt::format("Claude Code model set to '{}'", trimmed));
  // Awaited before the event below, so the page hears of the new session only once the client has
  // taken the settings. After a blank model the event carries "" as its model.
  auto applying = tessarine::apply_agent_settings(*ctx.state, settings);
  co_await std::move(applying);
  tessarine::emit_chat_event(ctx.chat.emit, {{"type", "session_start"},
                                             {"backend", "claude-code"},
                                             {"provider", "anthropic"},
                                             {"model", trimmed},
                                             {"models", tessarine::provider_models("anthropic")}});
}

}  // namespace

ApplyContext apply_context(const tessarine::ChatApp& chat) {
  auto state = chat.app.try_state<tessarine::TessarineAppState>();
  if (!state) throw ApplyError("agent state not initialised");
  return ApplyContext{.chat = chat, .state = std::move(state), .config_dir = pal::FsPaths().config_dir()};
}

void log(const core::tessarine::LogSender& log, LogLevel level, std::string message) {
  core::tessarine::emit_log(log, level, std::move(message));
}

rt::Task<void> apply_and_bounce(ApplyContext ctx, TessarineSettings settings) {
  // The guard lives in the coroutine frame, so the lock is released at the end of the apply, also
  // when a step throws.
  auto guard = co_await apply_lock().lock();
  auto applying = apply_and_bounce_locked(ctx, std::move(settings));
  co_await std::move(applying);
}

rt::Task<void> apply_tessarine_settings(ApplyContext ctx, TessarineSettings settings,
                                        std::optional<LunaricMcpSettings> mcp) {
  auto guard = co_await apply_lock().lock();
  // Without a value the stored section stays untouched. A failure to write it ends the apply
  // before the agent's own settings are saved.
  if (mcp) {
    auto write = [dir = ctx.config_dir, mcp = *mcp] { sections::write_lunaric_mcp(dir, mcp); };
    auto saving = write_section("failed to write lunaricMCP block", std::move(write));
    co_await std::move(saving);
  }
  auto applying = apply_and_bounce_locked(ctx, std::move(settings));
  co_await std::move(applying);
  publish_gate(ctx);
}

rt::Task<void> apply_backend_settings(ApplyContext ctx, AgentSettings settings) {
  auto guard = co_await apply_lock().lock();
  auto write = [dir = ctx.config_dir, settings] { sections::write_agent(dir, settings); };
  auto saving = write_section("failed to write agent block", std::move(write));
  co_await std::move(saving);
  auto applying = tessarine::apply_agent_settings(*ctx.state, settings);
  co_await std::move(applying);
  publish_gate(ctx);
  // Skipped when there is no VM state or no supervisor. The spawned task runs on its own and may
  // outlast this apply and its lock, so it is given the shared pointer to the client and not the
  // context.
  if (auto vm = ctx.chat.app.try_state<vm::VmAppState>(); vm && vm->supervisor)
    rt::spawn(tessarine::apply_vm_state(ctx.state->acp, vm->supervisor->current_state()));
  auto push = push_initial_state_on_pool(ctx.chat);
  co_await std::move(push);
}

rt::Task<TessarineSettings> set_agent_model_inner(ApplyContext ctx, std::string model) {
  auto guard = co_await apply_lock().lock();
  auto setting = set_agent_model_locked(ctx, std::move(model));
  co_return co_await std::move(setting);
}

rt::Task<void> set_claude_code_model_inner(ApplyContext ctx, std::string model) {
  auto guard = co_await apply_lock().lock();
  auto setting = set_claude_code_model_locked(ctx, std::move(model));
  co_await std::move(setting);
}

rt::Task<void> set_model_from_chat(tessarine::ChatApp chat, std::string model) {
  // An optional, because the context is made inside the try block and used after it.
  std::optional<ApplyContext> ctx;
  try {
    ctx = apply_context(chat);
  } catch (const ApplyError& e) {
    tessarine::emit_error(chat.emit, e.what());
    co_return;
  }
  // This read is outside the lock and only chooses the branch. The setter chosen reads its own
  // section again once it holds the lock.
  auto read = [dir = ctx->config_dir] { return sections::read_agent(dir); };
  const AgentSettings agent = co_await rt::spawn_blocking(read);
  std::optional<std::string> failure;
  try {
    if (agent.backend == AgentBackend::ClaudeCode) {
      auto setting = set_claude_code_model_inner(*ctx, std::move(model));
      co_await std::move(setting);
    } else {
      auto setting = set_agent_model_inner(*ctx, std::move(model));
      co_await std::move(setting);
    }
  } catch (const ApplyError& e) {
    failure = e.what();
  }
  if (failure) tessarine::emit_error(chat.emit, fmt::format("set model failed: {}", *failure));
}

}  // namespace app::agent
