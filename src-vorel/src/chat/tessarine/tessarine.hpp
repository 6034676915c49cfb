// The agent chat on the application side: the one chat client of the
// process, the tasks that carry its events and status to the pages, and its
// coupling to the development VM.
//
//   tessarine::install(services);   // after the VM supervisor, the tool server and the agent area
//
// install creates the client (TessarineAcp) with the chat's paths under the
// home directory and the VM supervisor's log sender, gives it the transport
// of the stored agent settings and the tool server's port, and starts four
// tasks: forward_acp_events (every AcpEvent as a "chat-event"),
// forward_acp_status (every status as a "status_line"), follow_vm_state
// (with the in-VM agent selected, the VM's state starts and stops the agent)
// and, with a local adapter selected, start_local_agent (one start). At exit,
// and on a terminating signal, the client is stopped before the terminal
// sessions close.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "foundation/bridges/emit.hpp"
#include "core/agent/agent_settings/agent_settings.hpp"
#include "core/foundation/models/vm_state.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/chat/tessarine/acp_client.hpp"
#include "vorel/app/app.hpp"

namespace app {
class Services;
}

namespace app::tessarine {

using core::tessarine::AcpEvent;
using core::tessarine::AcpStatus;
using core::tessarine::AcpTransport;
using core::tessarine::LogSender;
using core::tessarine::TessarineAcp;
using core::tessarine::TessarinePaths;

// The chat's managed state, one per process.
struct TessarineAppState {
  std::shared_ptr<TessarineAcp> acp;            // the one chat client
  LogSender log;                                // the VM supervisor's log sender (the event log's road)
  std::shared_ptr<const TessarinePaths> paths;  // the chat's files under the home directory
};

// What the chat's functions and tasks reach the application through: its
// managed state and windows, and the emitter of its page events.
struct ChatApp {
  vorel::App app;
  bridges::Emit emit;
};

// The application's ChatApp: the emitter of the managed Services when there
// is one (the emitter every area uses), else one to every window of `app`.
ChatApp chat_app_of(const vorel::App& app);

// The stored agent settings: the "agent" and "tessarine" sections of
// vm_settings.json in the configuration directory, defaults when missing or
// unreadable. Blocking (a small file read); never fail.
core::agent_settings::AgentSettings current_agent_settings();
core::agent_settings::TessarineSettings current_settings();

// The in-VM agent over ssh for a VM backend; for a local adapter its command
// line (the stored command and arguments, else the bundled runtime's entry,
// else the catalogue's default), its "workingDir", its trimmed model (none
// when blank) and whether ANTHROPIC_API_KEY is dropped ("stripApiKey", else
// the catalogue's default).
AcpTransport transport_from_settings(const core::agent_settings::AgentSettings& settings);

// Whether the settings select a local adapter (rather than the in-VM agent).
bool selects_local_adapter(const core::agent_settings::AgentSettings& settings);

// Tells the client where the tool server listens (the port it is bound to,
// else the one it is configured with), for the next launch.
void announce_tool_server(TessarineAcp& acp);

// Emits every event as a "chat-event", in order, never waiting on the pages,
// so the client's backpressure lets it keep up with any burst. Should it
// still fall behind, standard error gets "[chat] {n} chat events lost: the
// page's transcript misses them". Ends when the channel closes.
core::rt::Task<void> forward_acp_events(bridges::Emit emit, core::rt::Broadcast<AcpEvent>::Receiver rx);

// Emits the current status at once, then each change (quick successions
// coalesce to the latest); ends when the client is gone.
core::rt::Task<void> forward_acp_status(bridges::Emit emit, core::rt::Watch<AcpStatus>::Receiver rx);

// Applies the VM state now and after every change that differs from the
// last one applied (same variant, pid, start time, error message: the
// same), one at a time; ends when the supervisor is gone.
core::rt::Task<void> follow_vm_state(std::shared_ptr<TessarineAcp> acp,
                                     core::rt::Watch<core::models::VmState>::Receiver rx);

// With the in-VM agent selected (settings read now): a VM that is not
// running stops the agent; a running VM starts it when the agent is enabled
// and the client is Idle, Error or Closed. A local adapter is left alone.
core::rt::Task<void> apply_vm_state(std::shared_ptr<TessarineAcp> acp, core::models::VmState state);

// The chat client moved to the backend of `settings`: stopped, the page's
// transcript cleared, the new transport set, and a start begun for a local
// adapter, not waited for (the in-VM agent starts when the VM's state says
// so).
core::rt::Task<void> apply_agent_settings(const TessarineAppState& state,
                                          const core::agent_settings::AgentSettings& settings);

// One start of the client; its outcome is the client's to report.
core::rt::Task<void> start_local_agent(std::shared_ptr<TessarineAcp> acp);

// The client, its managed state, the four tasks and the exit step, with
// `paths`; what install does, for tests that choose the home.
std::shared_ptr<TessarineAppState> start(Services& services, std::shared_ptr<const TessarinePaths> paths);

// start() with TessarinePaths::default_for_home(HOME, else "/").
void install(Services& services);

}  // namespace app::tessarine
