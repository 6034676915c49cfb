/*
 * Connects tools to the pages: tool handlers send into the two broadcast channels held in McpDeps,
 * and two detached tasks read the receiving ends and emit each value as JSON. start() builds this
 * from the services, spawns the server and registers its stop for exit. It has to subscribe before
 * it moves the senders into the deps. The serving task, the exit hook and the returned McpArea
 * each hold their own copy of the server object.
 */
#include "tools/mcp/mcp.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

#include "foundation/bridges/bridges.hpp"
#include "core/foundation/base/log.hpp"
#include "foundation/services/services.hpp"

namespace app::mcp {

namespace {

// Arguments come by value, since the coroutine frame must own them after start() has returned.
template <typename T>
core::rt::Task<void> forward_each(bridges::Emit emit, std::string event, typename core::rt::Broadcast<T>::Receiver rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (std::holds_alternative<core::rt::Closed>(item)) co_return;
    // A Lagged report: the lost values are skipped.
    if (auto* value = std::get_if<T>(&item)) {
      const nlohmann::ordered_json payload = *value;
      bridges::emit_quietly(emit, event, payload);
    }
  }
}

}  // namespace

core::rt::Task<void> forward_chat_notifications(bridges::Emit emit, ChatReceiver rx) {
  return forward_each<core::models::ChatNotification>(std::move(emit), "chat-notification", std::move(rx));
}

core::rt::Task<void> forward_navigation_requests(bridges::Emit emit, NavigationReceiver rx) {
  return forward_each<core::models::NavigationRequest>(std::move(emit), "mcp-navigation", std::move(rx));
}

std::string workspace_root() {
  // A variable set to an empty string still counts as set, so the result is then empty and HOME is
  // not tried.
  if (const char* v = std::getenv("LUNARIC_VM_WORKSPACE")) return v;
  if (const char* home = std::getenv("HOME")) return home;
  return "/";
}

core::rt::Task<void> serve_and_report(core::mcp::McpServer server) {
  const std::string failure = co_await core::mcp::McpServer::serve(std::move(server));
  if (failure == core::mcp::kStopped) co_return;  // closed at exit
  core::log_line("mcp", "server exited: " + failure);
}

McpArea start(Services& s, std::span<const core::mcp::Tool> tools, std::string version, std::uint16_t port) {
  auto chat_tx = core::rt::Broadcast<core::models::ChatNotification>::channel(kChannelCapacity);
  auto nav_tx = core::rt::Broadcast<core::models::NavigationRequest>::channel(kChannelCapacity);
  // Subscribed before the server can send anything.
  auto chat_rx = chat_tx.subscribe();
  auto nav_rx = nav_tx.subscribe();

  core::mcp::McpDeps deps{
      .vm = s.vm,
      .projects = s.projects,
      .usb = s.usb,
      .cli = s.cli,
      .chat_tx = std::move(chat_tx),
      .nav_tx = std::move(nav_tx),
      .events = s.events,
      .project_runs = s.project_runs,
      .workspace_root = workspace_root(),
      .targets_cache = std::make_shared<core::mcp::TargetsCache>(),
      .followups = std::make_shared<core::mcp::Followups>(),
      .serial_monitors = s.serial_monitors,
  };
  // The router gets a copy of deps because the original moves into the returned McpArea below.
  core::mcp::McpServer server(core::mcp::McpRouter{deps, tools, std::move(version)}, port);
  core::rt::spawn(serve_and_report(server));
  // Stopping this copy also ends the serving one; serve() then yields kStopped and nothing is
  // logged.
  s.at_exit("tool server", [server]() mutable { server.stop(); });

  core::rt::spawn(forward_chat_notifications(s.emit, std::move(chat_rx)));
  core::rt::spawn(forward_navigation_requests(s.emit, std::move(nav_rx)));
  return McpArea{std::move(server), std::move(deps)};
}

}  // namespace app::mcp
