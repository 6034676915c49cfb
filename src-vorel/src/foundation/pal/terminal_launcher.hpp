// Starts the user's terminal emulator, in a directory or running one shell
// command. The emulator is chosen by `terminal_launcher::linux_resolve_terminal`:
// the preferred terminal of `vm_settings.json`, then $TERMINAL, then
// "x-terminal-emulator", then the first installed of `kKnownTerminals`. The
// launcher returns once the emulator has started (standard streams on
// /dev/null, its own process group) and never waits for it; the emulator is
// reaped in the background when it ends. Failures throw `IoError`: "no
// terminal emulator found" (kind "not found"), or the system's error text of
// a failed start.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/pal/io_error.hpp"

namespace app::pal {

inline constexpr std::string_view kNoTerminalFound = "no terminal emulator found";

// One installed terminal emulator.
struct TerminalOption {
  std::string bundle_path;   // the command name as looked up, e.g. "konsole"
  std::string display_name;  // the name with its first character upper-cased, e.g. "Konsole"

  bool operator==(const TerminalOption&) const = default;
};

void to_json(nlohmann::json& j, const TerminalOption& option);

class LinuxTerminalLauncher {
 public:
  // A terminal whose shell starts in `dir`.
  void open_terminal(const std::filesystem::path& dir) const;
  // The known emulators that are installed, in order of preference.
  std::vector<TerminalOption> list_terminals() const;
  // A terminal running `command` through "sh -c"; the caller quotes inside it.
  void open_terminal_with_command(std::string_view command) const;
};

using TerminalLauncher = LinuxTerminalLauncher;

namespace terminal_launcher {

// Known emulators in order of preference. "x-terminal-emulator" is tried
// before them but never listed.
inline constexpr std::array<std::string_view, 7> kKnownTerminals = {
    "gnome-terminal", "konsole", "alacritty", "kitty", "wezterm", "ghostty", "xterm"};

// A name with "/" is available when something exists at that path (symbolic
// links followed); a bare name when "which" finds it (exit status 0). Blocks
// while "which" runs.
bool which_on_path(std::string_view name);

// `it's` becomes `'it'\''s'`; the empty text becomes `''`.
std::string posix_single_quote(std::string_view text);

// The emulator to start, as a command name or path; nothing when none is
// available.
std::optional<std::string> linux_resolve_terminal();

// `name` with its first character upper-cased by the full Unicode mapping
// ("ßterm" gives "SSterm"); the rest unchanged.
std::string display_name(std::string_view name);

}  // namespace terminal_launcher

}  // namespace app::pal
