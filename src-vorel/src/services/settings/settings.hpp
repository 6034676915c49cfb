// The Settings pane's back end. Commands: the VM's size and hibernation
// delay (through the product CLI's `vm config set` and `vm_settings.json`),
// the projects location, the VM directory override, the preferred terminal,
// the CLI's environment overrides and binary (stored, then made live), the
// settings view, and the /var disk's growth and reset.
//
// At start-up `install` hands the stored CLI environment overrides to the
// CLI runner and the stored VM directory override to the VM supervisor.
#pragma once

#include <filesystem>
#include <optional>

#include "foundation/commands/command.hpp"

namespace app {
class Services;
}

namespace app::settings {

commands::CommandList commands();

// The stored CLI override of the user's `vm_settings.json` (in the
// configuration directory), read afresh: nothing when the record cannot be
// read as a whole (core/services/settings/cli_binary_override.hpp).
std::optional<std::filesystem::path> read_cli_binary_override();

// Needs the CLI and VM areas.
void install(Services& services);

}  // namespace app::settings
