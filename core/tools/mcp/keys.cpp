/*
 * Translates a key name into its bytes by a linear search of a fixed table. The returned view
 * points at a string literal, so it stays valid for the whole program.
 */
#include "core/tools/mcp/keys.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace core::mcp {

namespace {

using namespace std::string_view_literals;

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKeys = {{
    {"enter", "\r"sv},
    {"tab", "\t"sv},
    {"esc", "\x1b"sv},
    {"backspace", "\x7f"sv},
    {"space", " "sv},
    {"ctrl-c", "\x03"sv},
    {"ctrl-d", "\x04"sv},
    {"ctrl-z", "\x1a"sv},
    {"up", "\x1b[A"sv},
    {"down", "\x1b[B"sv},
    {"right", "\x1b[C"sv},
    {"left", "\x1b[D"sv},
}};

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::optional<std::string_view> symbolic_key_bytes(std::string_view name) {
  for (const auto& [key, bytes] : kKeys) {
    // Only the caller's side is lowered, so keys in the table must be lower case. The
    // four-iterator form also compares lengths, which rejects "ente".
    if (std::equal(name.begin(), name.end(), key.begin(), key.end(),
                   [](char a, char b) { return ascii_lower(a) == b; }))
      return bytes;
  }
  return std::nullopt;
}

}  // namespace core::mcp
