#include "mcp/port.hpp"

#include <cstdlib>

#include "core/base/text.hpp"

namespace app::mcp {

std::uint16_t port_from(std::optional<std::string_view> text) {
  if (!text) return kDefaultPort;
  std::string_view digits = core::text::trim_white_space(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultPort;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultPort;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t resolve_port() {
  const char* v = std::getenv("LUNARIC_MCP_PORT");
  return port_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace app::mcp
