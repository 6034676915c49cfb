// The user's configured override of the product CLI executable, the key
// `cliBinaryOverride` of `vm_settings.json` in the configuration directory
// (settings_file.hpp). Read only here; the Settings screen writes it.
#pragma once

#include <filesystem>
#include <optional>

#include "core/services/settings/settings_file.hpp"

namespace core::settings {

// The trimmed override when it names an existing regular file (links
// followed). Nothing when the file is missing or is not a settings record as
// read_persisted reads it (a FIFO, device or file over 4 MiB, text that is
// not one JSON object, a Settings member of the wrong type), or the value is
// null, blank or names no regular file. Reads the file on every call, never
// fails and writes nothing.
std::optional<std::filesystem::path> read_cli_binary_override(const std::filesystem::path& config_dir);

}  // namespace core::settings
