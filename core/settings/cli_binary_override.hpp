// The user's configured override of the product CLI executable, the key
// `cliBinaryOverride` of `vm_settings.json` in the configuration directory.
// Read only here; the Settings screen writes it.
#pragma once

#include <filesystem>
#include <optional>

namespace core::settings {

inline constexpr const char* kVmSettingsFile = "vm_settings.json";

// The trimmed override when it names an existing regular file (links
// followed). Nothing when the file is missing, unreadable or not a settings
// record (a JSON object whose `cliBinaryOverride` is a string or null; a
// FIFO, device or file over 4 MiB is unreadable), or
// the value is null, blank or names no regular file. Reads the file on every
// call, never fails and writes nothing.
std::optional<std::filesystem::path> read_cli_binary_override(const std::filesystem::path& config_dir);

}  // namespace core::settings
