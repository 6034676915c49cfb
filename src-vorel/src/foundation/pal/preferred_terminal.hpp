// The user's chosen terminal emulator: the string member
// "preferredTerminalBundlePath" of `vm_settings.json` in the configuration
// directory, returned unchanged (also when empty; the launcher skips an empty
// choice). A missing or unreadable file, invalid JSON, a top level that is not
// an object, or a member that is absent or not a string give nothing. Reads
// the file on every call and never writes it.
#pragma once

#include <optional>
#include <string>

namespace app::pal {

std::optional<std::string> preferred_terminal_bundle_path();

}  // namespace app::pal
