// The tool server's port: the one it is configured with (LUNARIC_MCP_PORT,
// else 11551) and the one in force, which every address handed to an agent
// names (the settings view, the agent configuration, the chat's server
// list).
//
//   auto port = mcp::resolve_port();      // read once, by the start-up
//   mcp::record_port_in_force(port);      // then the bound port, by the server
//   auto url = fmt::format("http://127.0.0.1:{}/mcp", mcp::port_in_force());
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace core::mcp {

inline constexpr std::uint16_t kDefaultPort = 11551;

// `text` with white space around it removed, as a decimal port with an
// optional leading "+"; 0 is a port (the system then picks one). Anything
// else, or nothing, gives 11551.
std::uint16_t port_from(std::optional<std::string_view> text);

// port_from(LUNARIC_MCP_PORT).
std::uint16_t resolve_port();

// Records the port the tool server listens on (or will listen on); the
// latest call wins. Any thread.
void record_port_in_force(std::uint16_t port);

// The port last recorded; resolve_port() while none was. Any thread.
std::uint16_t port_in_force();

}  // namespace core::mcp
