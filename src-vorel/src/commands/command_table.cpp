// The application's commands. Each area adds its own entries here as it is
// built; the dispatcher matches names exactly.
#include <array>

#include "about/about.hpp"
#include "commands/dev_commands.hpp"
#include "commands/dispatcher.hpp"
#include "containers/containers.hpp"
#include "metrics/metrics.hpp"
#include "vm/commands.hpp"
#include "vm/views.hpp"

namespace app::commands {

namespace {

// Takes the call only to fit AtOnceHandler; the answer depends on nothing the page sends.
nlohmann::ordered_json get_about_info(const Call&) { return about::get_about_info(); }

// An entry with two fields answers on the GUI thread; nullptr in the second field sends it to the
// runtime as a task. A name must keep within match_command's 7 to 30 bytes: vm_stop, with 7, just
// fits, and a shorter one would be listed here yet treated as unknown.
constexpr std::array kCommands = {
    Command{"__dev_console", dev_console},
    Command{"__dev_eval", dev_eval},
    Command{"open_devtools", open_devtools},
    Command{"set_webview_zoom", set_webview_zoom},
    Command{"get_about_info", get_about_info},
    Command{"get_vm_state_view", nullptr, vm::get_vm_state_view},
    Command{"get_recent_events", nullptr, vm::get_recent_events},
    Command{"vm_start", nullptr, vm::vm_start},
    Command{"vm_stop", nullptr, vm::vm_stop},
    Command{"vm_restart", nullptr, vm::vm_restart},
    Command{"vm_wake", nullptr, vm::vm_wake},
    Command{"vm_pause", nullptr, vm::vm_pause},
    Command{"list_containers", nullptr, containers::list_containers},
    Command{"kill_container", nullptr, containers::kill_container},
    Command{"get_vm_metrics", nullptr, metrics::get_vm_metrics},
};

}  // namespace

// The array has static storage, so the span stays valid.
std::span<const Command> command_table() { return kCommands; }

}  // namespace app::commands
