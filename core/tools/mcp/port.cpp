/*
 * Reads the port from the environment on each request until one is stored in a process-wide
 * atomic, which then takes precedence over the variable.
 */
#include "core/tools/mcp/port.hpp"

#include <atomic>
#include <cstdlib>

#include "core/foundation/base/text.hpp"

namespace core::mcp {

namespace {
// -1 until a port is recorded.
std::atomic<int> recorded_port{-1};
}  // namespace

std::uint16_t port_from(std::optional<std::string_view> text) {
  if (!text) return kDefaultPort;
  return text::parse_port(*text).value_or(kDefaultPort);
}

std::uint16_t resolve_port() {
  const char* v = std::getenv("LUNARIC_MCP_PORT");
  return port_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

void record_port_in_force(std::uint16_t port) { recorded_port.store(port, std::memory_order_release); }

std::uint16_t port_in_force() {
  const int p = recorded_port.load(std::memory_order_acquire);
  // The test is for a negative value because 0 can itself be recorded; the int holds all of 0 to
  // 65535 beside -1.
  return p < 0 ? resolve_port() : static_cast<std::uint16_t>(p);
}

}  // namespace core::mcp
