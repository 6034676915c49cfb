/*
 * Opens the user's terminal emulator, either in a directory or with an ssh session into the VM,
 * and lists the terminals to choose from. Each command hands its file checks and launcher calls to
 * spawn_blocking, so the coroutine's thread stays free, and turns launcher IoErrors from opening
 * into CommandErrors. The VM command first needs the port and key files found through the state
 * paths under HOME.
 */
#include "runs/terminal/terminal.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "foundation/commands/args.hpp"
#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "foundation/pal/terminal_launcher.hpp"

namespace app::terminal {

namespace fs = std::filesystem;

namespace {

// A port file is a few digits; anything longer is not one.
constexpr std::size_t kPortFileMax = 64;

// Looks HOME up on each call. When it is unset the paths are resolved under "/", where the port
// file is normally missing, so the user gets the "not found" text.
core::vm::StatePaths vm_paths() {
  const char* home = std::getenv("HOME");
  return core::vm::StatePaths::default_for_home(home ? home : "/");
}

// Inside single quotes a quote cannot be escaped: close, add \', reopen.
std::string single_quoted_body(std::string_view text) {
  // For example, it's becomes it'\''s, which the shell joins back into it's once the caller has
  // put quotes around it.
  std::string out;
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

constexpr commands::Command kCommands[] = {
    {.name = "open_vm_terminal", .task = open_vm_terminal},
    {.name = "open_terminal_in_dir", .task = open_terminal_in_dir},
    {.name = "list_terminals", .task = list_terminals},
};

}  // namespace

commands::CommandList commands() { return kCommands; }

// A file that cannot be read and text that is no valid port both give nullopt, so the caller has
// one case to handle.
std::optional<std::uint16_t> read_ssh_port(const fs::path& file) {
  auto text = core::file::read_file(file, kPortFileMax);
  if (!text) return std::nullopt;
  return core::text::parse_port(*text);
}

// The quotes keep a key path with spaces as one shell word. The host key options make ssh accept
// whatever key the VM presents and remember none, so a recreated VM on the same loopback port
// causes no prompt or mismatch.
std::string vm_ssh_command(std::uint16_t port, const fs::path& key) {
  return fmt::format(
      "ssh -p {} -i '{}' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null root@127.0.0.1", port,
      single_quoted_body(key.string()));
}

core::rt::Task<nlohmann::ordered_json> open_vm_terminal(commands::Call) {
  auto open = [] {
    auto paths = vm_paths();
    auto port = read_ssh_port(paths.ssh_port_file());
    if (!port)
      throw commands::CommandError(
          fmt::format("VM SSH port not found at {} — is the VM running?", paths.ssh_port_file().string()));
    // With an error code the check does not throw: a path that cannot be examined counts as
    // missing and gets the same text.
    std::error_code ec;
    if (!fs::is_regular_file(paths.ssh_key_file(), ec))
      throw commands::CommandError(
          fmt::format("VM SSH key not found at {} — is the VM running?", paths.ssh_key_file().string()));
    try {
      pal::TerminalLauncher().open_terminal_with_command(vm_ssh_command(*port, paths.ssh_key_file()));
    } catch (const pal::IoError& e) {
      throw commands::CommandError(fmt::format("open terminal: {}", e.what()));
    }
  };
  co_await core::rt::spawn_blocking(open);
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> open_terminal_in_dir(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  // Copies the directory into the closure, which runs on another thread.
  auto open = [directory] {
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) throw commands::CommandError(fmt::format("not a directory: {}", directory));
    try {
      pal::TerminalLauncher().open_terminal(directory);
    } catch (const pal::IoError& e) {
      throw commands::CommandError(fmt::format("open terminal: {}", e.what()));
    }
  };
  co_await core::rt::spawn_blocking(open);
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> list_terminals(commands::Call) {
  auto list = [] { return pal::TerminalLauncher().list_terminals(); };
  auto options = co_await core::rt::spawn_blocking(list);
  // Starts as an array so that no terminals give [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& o : options) out.push_back({{"bundle_path", o.bundle_path}, {"display_name", o.display_name}});
  co_return out;
}

}  // namespace app::terminal
