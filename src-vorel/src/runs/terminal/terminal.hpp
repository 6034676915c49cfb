// Terminal emulators of the host, started outside the application's own
// terminal tabs: one logged in to the development VM over ssh (the
// Overview's Terminal button), one in a directory, and the list of the
// installed emulators (the Settings pane's terminal choice). The launcher
// decides which emulator runs; nothing here waits for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command.hpp"

namespace app::terminal {

commands::CommandList commands();

// The port in the VM's `ssh-port` file: decimal text with white space
// around it and an optional leading "+", 0 to 65535. Nothing when the file
// is missing, unreadable, not a regular file or holds anything else.
std::optional<std::uint16_t> read_ssh_port(const std::filesystem::path& file);

// The command line that logs in to the VM as root on 127.0.0.1:`port` with
// the key file `key`, quoted for a POSIX shell whatever the path holds.
std::string vm_ssh_command(std::uint16_t port, const std::filesystem::path& key);

// Page commands: null or the failure text.
//   "VM SSH port not found at {} — is the VM running?"
//   "VM SSH key not found at {} — is the VM running?"
//   "open terminal: {}"
core::rt::Task<nlohmann::ordered_json> open_vm_terminal(commands::Call call);
// "not a directory: {}", "open terminal: {}"
core::rt::Task<nlohmann::ordered_json> open_terminal_in_dir(commands::Call call);
// [{bundle_path, display_name}], in the launcher's order; never fails.
core::rt::Task<nlohmann::ordered_json> list_terminals(commands::Call call);

}  // namespace app::terminal
