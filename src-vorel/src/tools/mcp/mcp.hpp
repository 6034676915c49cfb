// The tool server's area: the channels of the navigation requests and chat
// notices that tools send, the bridges that carry them to the pages, and the
// server itself.
//
//   mcp::install(services);   // after the VM, projects, runs, monitors and USB tracker exist
//
// The server runs as one detached task; when it ends (a failed bind, most
// often the port being taken) standard error gets "[mcp] server exited: {}"
// and the application goes on without it. Nothing restarts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/bridges/emit.hpp"
#include "core/tools/mcp/deps.hpp"
#include "core/tools/mcp/server.hpp"
#include "core/tools/mcp/tool.hpp"
#include "core/foundation/models/chat_notification.hpp"
#include "core/foundation/models/navigation.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app {
class Services;
}

namespace app::mcp {

// Capacity of each of the two channels.
inline constexpr std::size_t kChannelCapacity = 64;

using ChatReceiver = core::rt::Broadcast<core::models::ChatNotification>::Receiver;
using NavigationReceiver = core::rt::Broadcast<core::models::NavigationRequest>::Receiver;

// Emits "chat-notification" with each notice's JSON, in order; notices lost
// by falling behind are skipped; ends when the channel closes.
core::rt::Task<void> forward_chat_notifications(bridges::Emit emit, ChatReceiver rx);

// Emits "mcp-navigation" with each request's JSON, the same way.
core::rt::Task<void> forward_navigation_requests(bridges::Emit emit, NavigationReceiver rx);

// LUNARIC_VM_WORKSPACE when set, else HOME, else "/".
std::string workspace_root();

// Awaits the server and prints "[mcp] server exited: {failure}" when it
// returns.
core::rt::Task<void> serve_and_report(core::mcp::McpServer server);

struct McpArea {
  core::mcp::McpServer server;
  core::mcp::McpDeps deps;  // what every request gets
};

// The start-up steps in order: the two channels; McpDeps from the services
// (VM, projects, USB tracker, CLI runner, event log, project runs, serial
// monitors), the workspace root, an empty targets cache and follow-up list;
// the server on 127.0.0.1 and `port` with `tools`, spawned with
// serve_and_report and stopped at exit; then the two bridges to
// `services.emit`.
McpArea start(Services& services, std::span<const core::mcp::Tool> tools, std::string version, std::uint16_t port);

// start() with the tool table, the application's version and resolve_port().
void install(Services& services);

}  // namespace app::mcp
