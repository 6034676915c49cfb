// The tool server: JSON-RPC over HTTP on 127.0.0.1, one request per POST to
// /mcp (dispatch.hpp), connections kept alive, each served by its own
// coroutine on the shared runtime.
//
//   McpServer server(McpRouter{deps, TOOLS, version}, mcp::resolve_port());
//   rt::spawn(report(McpServer::serve(server)));   // the failure's text when it ends
//
// Guards of the socket:
// - only connections whose peer socket belongs to this process's user and
//   is still open (the kernel's socket diagnostics, peer.hpp) are served;
//   others are closed unanswered as they are accepted;
// - at most `max_connections` at a time: when all are taken, the one that
//   has waited longest for a request's head (idle, or sending slowly) is
//   closed for the newcomer; while every one is busy with a request, new
//   connections wait in the listen queue until one ends;
// - a request's head must arrive within `head` and the whole request within
//   `receive` (from the connection's start, or from its first byte on a
//   kept-alive connection), a kept-alive connection without a request is
//   closed after `idle`, an answer must be taken within `send`; a
//   dispatched call itself has no limit. A limit is checked every eighth of
//   the shortest one (at most every second), so a connection may outlive it
//   by that much;
// - Host, Origin, path, method, content type and a declared length over
//   2 MiB are refused before the body is read; a refused request's
//   connection is closed after its answer. A request may take 16 KiB of head
//   and twice kMaxBodyBytes in all, chunk lines and trailers included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/tools/mcp/dispatch.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp {

struct ServerLimits {
  std::size_t max_connections = 64;
  rt::Duration head = std::chrono::seconds(10);
  rt::Duration receive = std::chrono::seconds(30);
  rt::Duration idle = std::chrono::seconds(60);
  rt::Duration send = std::chrono::seconds(30);
};

// What serve() returns when stop() ended it: no failure.
inline constexpr std::string_view kStopped = "stopped";

// A handle: copies share the one server.
class McpServer {
 public:
  McpServer(McpRouter router, std::uint16_t port, ServerLimits limits = {});

  // Binds the listener on 127.0.0.1 and the port, unless bound already, and
  // records the bound port as the port in force (port.hpp). A failure is
  // returned as "listen on 127.0.0.1:{port}: {os error}" and logged in the
  // event log (category agent, level error); nullopt on success.
  std::optional<std::string> bind();

  // The bound port; 0 before bind().
  std::uint16_t port() const;

  // Binds (unless bound) and serves until the server fails or is stopped;
  // returns the failure's text. A failure of the accepting loop is logged
  // like a failed bind; a lack of descriptors or memory is waited out.
  static rt::Task<std::string> serve(McpServer server);

  // Closes the listener: serve() returns kStopped; connections being
  // served finish their current request, then close. Any thread.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace core::mcp
