#include "core/tools/mcp/keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace core::mcp {
namespace {

using namespace std::string_view_literals;

TEST(SymbolicKeys, NamesTheBytesATerminalSends) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> bytes;
  };
  const Case cases[] = {
      {"enter", "\r"sv},  // a carriage return, not a line feed
      {"ENTER", "\r"sv},
      {"Enter", "\r"sv},
      {"tab", "\t"sv},
      {"esc", "\x1b"sv},
      {"backspace", "\x7f"sv},  // DEL, not BS
      {"space", " "sv},
      {"ctrl-c", "\x03"sv},
      {"Ctrl-C", "\x03"sv},
      {"ctrl-d", "\x04"sv},
      {"ctrl-z", "\x1a"sv},
      {"up", "\x1b[A"sv},
      {"Down", "\x1b[B"sv},
      {"right", "\x1b[C"sv},
      {"LEFT", "\x1b[D"sv},
      // The whole name must match, nothing trimmed, ASCII case only.
      {" enter", std::nullopt},
      {"enter ", std::nullopt},
      {"ente", std::nullopt},
      {"enterx", std::nullopt},
      {"return", std::nullopt},
      {"ctrl+c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(symbolic_key_bytes(c.name), c.bytes) << "name \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace core::mcp
