#include "core/tools/mcp/port.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace core::mcp {
namespace {

TEST(McpPort, TheVariableOrTheDefault) {
  struct Case {
    const char* text;  // nullptr: unset
    std::uint16_t port;
  } cases[] = {
      {nullptr, 11551}, {"8080", 8080}, {"  8080 \t", 8080}, {"+8080", 8080}, {"0", 0},
      {"65535", 65535}, {"65536", 11551}, {"-1", 11551},   {"abc", 11551},   {"", 11551},
      {"+", 11551},     {"80 80", 11551}, {"0000080", 80}, {"99999999999", 11551}, {"\xff" "80", 11551},
  };
  for (const auto& c : cases) {
    auto text = c.text ? std::optional<std::string_view>(c.text) : std::nullopt;
    EXPECT_EQ(port_from(text), c.port) << (c.text ? c.text : "(unset)");
    test_support::ScopedEnv env;
    if (c.text) {
      env.set("LUNARIC_MCP_PORT", c.text);
    } else {
      env.unset("LUNARIC_MCP_PORT");
    }
    EXPECT_EQ(resolve_port(), c.port) << (c.text ? c.text : "(unset)");
  }
}

// Addresses handed to agents name the port the server records, not what the
// variable says after it: the recorded port wins once there is one.
TEST(McpPort, ThePortInForceIsTheOneRecorded) {
  test_support::ScopedEnv env;
  env.set("LUNARIC_MCP_PORT", "8080");
  EXPECT_EQ(port_in_force(), 8080);  // nothing recorded yet
  record_port_in_force(0);
  EXPECT_EQ(port_in_force(), 0);
  record_port_in_force(40123);
  env.set("LUNARIC_MCP_PORT", "9090");
  EXPECT_EQ(port_in_force(), 40123);
}

}  // namespace
}  // namespace core::mcp
