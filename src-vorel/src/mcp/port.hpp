// The local tool server's port: LUNARIC_MCP_PORT, else 11551.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace app::mcp {

inline constexpr std::uint16_t kDefaultPort = 11551;

// `text` with white space around it removed, as a decimal port with an
// optional leading "+"; 0 is a port (the system then picks one). Anything
// else, or nothing, gives 11551.
std::uint16_t port_from(std::optional<std::string_view> text);

// port_from(LUNARIC_MCP_PORT).
std::uint16_t resolve_port();

}  // namespace app::mcp
