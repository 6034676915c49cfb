/*
 * Turns the environment variable into a port and falls back to the default when the text is
 * missing or does not parse.
 */
#include "mcp/port.hpp"

#include <cstdlib>

#include "core/base/text.hpp"

namespace app::mcp {

std::uint16_t port_from(std::optional<std::string_view> text) {
  if (!text) return kDefaultPort;
  return core::text::parse_port(*text).value_or(kDefaultPort);
}

std::uint16_t resolve_port() {
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  const char* v = std::getenv("LUNARIC_MCP_PORT");
  return port_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace app::mcp
