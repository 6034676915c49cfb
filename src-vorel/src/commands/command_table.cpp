// The application's commands. Each area adds its own entries here as it is
// built; the dispatcher matches names exactly.
#include <array>

#include "about/about.hpp"
#include "commands/dev_commands.hpp"
#include "commands/dispatcher.hpp"

namespace app::commands {

namespace {

nlohmann::ordered_json get_about_info(const Call&) { return about::get_about_info(); }

constexpr std::array kCommands = {
    Command{"__dev_console", dev_console},
    Command{"__dev_eval", dev_eval},
    Command{"open_devtools", open_devtools},
    Command{"set_webview_zoom", set_webview_zoom},
    Command{"get_about_info", get_about_info},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace app::commands
