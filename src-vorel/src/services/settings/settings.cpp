/*
 * Binds the Settings pane's command names to their handlers in one table, and brings stored
 * settings into force when the program starts. A dispatcher gets the table through commands() and
 * starts the handler whose name it was given. install works from the same configuration directory
 * as the setters, so what they stored in one run counts in the next.
 */
#include "services/settings/settings.hpp"

#include "core/services/cli/cli_runner.hpp"
#include "core/services/settings/cli_binary_override.hpp"
#include "core/services/settings/settings_file.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "foundation/services/services.hpp"
#include "services/settings/commands.hpp"

namespace app::settings {

namespace {

// Every handler takes the whole Call and picks out its own arguments, so a row needs no more than
// a name and a function.
constexpr commands::Command kCommands[] = {
    {.name = "set_vm_cpus", .task = set_vm_cpus},
    {.name = "set_vm_memory_mib", .task = set_vm_memory_mib},
    {.name = "set_vm_hibernate_after_secs", .task = set_vm_hibernate_after_secs},
    {.name = "set_vm_disk_size_gib", .task = set_vm_disk_size_gib},
    {.name = "set_projects_location", .task = set_projects_location},
    {.name = "set_vm_dir_override", .task = set_vm_dir_override},
    {.name = "set_preferred_terminal", .task = set_preferred_terminal},
    {.name = "set_cli_env_override", .task = set_cli_env_override},
    {.name = "set_cli_binary_override", .task = set_cli_binary_override},
    {.name = "get_settings_view", .task = get_settings_view},
    {.name = "vm_grow_var_disk", .task = vm_grow_var_disk},
    {.name = "vm_reset_var", .task = vm_reset_var},
};

}  // namespace

commands::CommandList commands() { return kCommands; }

std::optional<std::filesystem::path> read_cli_binary_override() {
  return core::settings::read_cli_binary_override(pal::LinuxFsPaths{}.config_dir());
}

// s.cli and s.vm must be set beforehand, for both are used unchecked. block_on waits for the
// supervisor, so the directory is in force once this returns.
void install(Services& s) {
  const auto config_dir = pal::FsPaths().config_dir();
  s.cli->set_default_env(core::settings::persisted_cli_overrides(config_dir));
  // The stored VM directory override counts from the first start on, as it
  // does after set_vm_dir_override.
  if (auto stored = core::settings::read_persisted(config_dir)) {
    // An override that normalizes to nothing leaves the supervisor's own directory in place.
    if (auto dir = core::settings::normalize_string(stored->vm_dir_override))
      core::rt::block_on(s.vm->set_artifact_dir(std::filesystem::path(*dir)));
  }
}

}  // namespace app::settings
