// Named keys an agent may send to a serial console or the provisioning
// terminal, as the bytes a terminal sends for them.
//
//   symbolic_key_bytes("Enter")   -> "\r"
//   symbolic_key_bytes("up")      -> "\x1b[A"
//   symbolic_key_bytes("return")  -> nothing
//
// Names: enter (CR, not LF), tab, esc, backspace (DEL, not BS), space,
// ctrl-c, ctrl-d, ctrl-z, up, down, right, left. A name matches ignoring
// ASCII case only; the whole text must match, nothing is trimmed.
#pragma once

#include <optional>
#include <string_view>

namespace core::mcp {

// The key's bytes, or nothing for a name not in the table.
std::optional<std::string_view> symbolic_key_bytes(std::string_view name);

}  // namespace core::mcp
