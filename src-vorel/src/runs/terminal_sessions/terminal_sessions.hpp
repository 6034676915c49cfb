// The terminal workspace's sessions: the commands that list what can be
// opened, open a serial, ssh, local-shell or QEMU session, reconnect,
// resize, feed and close it, and the forwarders that carry each session's
// output ("terminal-session-bytes") and state ("terminal-session-state") to
// the pages, keyed by the session id's text.
//
//   terminal_sessions::install(services);   // the registries, the state, close-all at exit
//
// A failure reaches the page as its text (OpenError, InvalidSessionId, ...).
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/runs/terminal_session/registry.hpp"
#include "devices/pty_forward/pty_forward.hpp"

namespace core::vm {
class VmSupervisor;
}
namespace app {
class Services;
}

namespace app::terminal_sessions {

struct TerminalSessionsAppState {
  std::filesystem::path vm_dir;  // holds ssh-port and ssh-key
  std::shared_ptr<core::terminal_session::TerminalRegistry> registry;
  std::shared_ptr<core::vm::VmSupervisor> vm;  // null: the VM counts as stopped
  std::shared_ptr<pty_forward::ForwarderRegistry> forwarders;
  bridges::Emit emit;
};

// Starts the session's bytes and state forwarders under its id's text,
// unless they already run; drops the key's claim when the session is gone.
core::rt::Task<void> spawn_forwarders(std::shared_ptr<TerminalSessionsAppState> state,
                                      core::terminal_session::SessionId id);

core::rt::Task<nlohmann::ordered_json> list_terminal_targets(commands::Call call);
core::rt::Task<nlohmann::ordered_json> detect_qemu_for_target(commands::Call call);
core::rt::Task<nlohmann::ordered_json> open_terminal_session(commands::Call call);
core::rt::Task<nlohmann::ordered_json> open_local_shell(commands::Call call);
// Fails with "project directory does not exist: {}", "invalid target {}"
// or "spawn failed: {}".
core::rt::Task<nlohmann::ordered_json> open_qemu_session(commands::Call call);
core::rt::Task<nlohmann::ordered_json> reconnect_terminal_session(commands::Call call);
core::rt::Task<nlohmann::ordered_json> close_terminal_session(commands::Call call);
core::rt::Task<nlohmann::ordered_json> resize_terminal_session(commands::Call call);
// Fails with "no session {}" (the id as sent).
core::rt::Task<nlohmann::ordered_json> terminal_session_input(commands::Call call);

commands::CommandList commands();

// Creates the serial monitor registry (when no area has yet), the terminal
// registry over it and the forwarders' registry, registers
// TerminalSessionsAppState, and closes every session at exit. Needs the CLI
// area (the VM state directory) and the VM area.
void install(Services& services);

}  // namespace app::terminal_sessions
