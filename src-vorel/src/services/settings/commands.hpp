// The settings commands. Each answers null (the view: its JSON) or fails
// with the text the page shows unchanged; the texts of the settings file's
// writer and of the CLI's `vm config set` come from core::settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/commands/command.hpp"

namespace core::cli {
class CliRunner;
}

namespace app::settings {

// VM size: clamped, stored by the product CLI, then in vm_settings.json.
core::rt::Task<nlohmann::ordered_json> set_vm_cpus(commands::Call call);
core::rt::Task<nlohmann::ordered_json> set_vm_memory_mib(commands::Call call);
// The product CLI's only; nothing is stored in the file.
core::rt::Task<nlohmann::ordered_json> set_vm_hibernate_after_secs(commands::Call call);
// The file's only; growing is vm_grow_var_disk.
core::rt::Task<nlohmann::ordered_json> set_vm_disk_size_gib(commands::Call call);

// Paths and the CLI: "path does not exist: {}", "unknown CLI override key: {}",
// "not a regular file: {}" (a CLI binary must be one).
core::rt::Task<nlohmann::ordered_json> set_projects_location(commands::Call call);
core::rt::Task<nlohmann::ordered_json> set_vm_dir_override(commands::Call call);
core::rt::Task<nlohmann::ordered_json> set_preferred_terminal(commands::Call call);
core::rt::Task<nlohmann::ordered_json> set_cli_env_override(commands::Call call);
core::rt::Task<nlohmann::ordered_json> set_cli_binary_override(commands::Call call);

// The whole view, built afresh; never fails.
core::rt::Task<nlohmann::ordered_json> get_settings_view(commands::Call call);

// The VM supervisor's disk growth and /var reset.
core::rt::Task<nlohmann::ordered_json> vm_grow_var_disk(commands::Call call);
core::rt::Task<nlohmann::ordered_json> vm_reset_var(commands::Call call);

// Sets one member of vm_settings.json, on the blocking pool; the writer's
// failure texts.
core::rt::Task<void> store(std::string member, nlohmann::json value);

}  // namespace app::settings
