/*
 * Checks port_from against a table of texts, without touching the environment.
 */
#include "mcp/port.hpp"

#include <gtest/gtest.h>

namespace app::mcp {
namespace {

// 65535 is the largest value 16 bits hold, so 65536 falls back to 11551, while "0000080" is long
// but still reads as 80. An empty string counts as unparsable, not as port 0.
TEST(McpPort, TheVariableOrTheDefault) {
  struct Case {
    const char* text;  // nullptr: unset
    std::uint16_t port;
  } cases[] = {
      {nullptr, 11551}, {"8080", 8080}, {"  8080 \t", 8080}, {"+8080", 8080}, {"0", 0},
      {"65535", 65535}, {"65536", 11551}, {"-1", 11551},   {"abc", 11551},   {"", 11551},
      {"+", 11551},     {"80 80", 11551}, {"0000080", 80}, {"99999999999", 11551},
  };
  for (const auto& c : cases) {
    auto text = c.text ? std::optional<std::string_view>(c.text) : std::nullopt;
    EXPECT_EQ(port_from(text), c.port) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
}  // namespace app::mcp
