// The application's commands: the list of its areas. A new command goes into
// its own area's table.
#include "about/about.hpp"
#include "agent/agent.hpp"
#include "agent/chat_sessions.hpp"
#include "agent/mcp_probe_command.hpp"
#include "agent/settings_commands.hpp"
#include "actions/actions.hpp"
#include "allow/allow.hpp"
#include "connect/link.hpp"
#include "connect/listings.hpp"
#include "connect/login.hpp"
#include "connect/profiles.hpp"
#include "commands/dispatcher.hpp"
#include "containers/containers.hpp"
#include "control/control.hpp"
#include "dev/dev_commands.hpp"
#include "events/events.hpp"
#include "extension_edit/extension_edit.hpp"
#include "metrics/metrics.hpp"
#include "onboarding/onboarding.hpp"
#include "package_repo/package_repo.hpp"
#include "project_detail/project_detail.hpp"
#include "project_runs/project_runs.hpp"
#include "projects/projects.hpp"
#include "references/references.hpp"
#include "serial/serial.hpp"
#include "settings/settings.hpp"
#include "shell/shell.hpp"
#include "tessarine/chat_messages.hpp"
#include "usb/usb.hpp"
#include "terminal/terminal.hpp"
#include "terminal_sessions/terminal_sessions.hpp"
#include "updates/apply_update.hpp"
#include "updates/updates.hpp"
#include "usbip_health/usbip_health.hpp"
#include "vm/vm.hpp"

namespace app::shell {

// Joins the areas' tables into one. An area may supply several: `connect` and `agent` give four
// each and `updates` gives two, so adding a further table function to an area means adding a line
// here, while a command added to an existing table needs no change.
const commands::CommandTable& command_table() {
  // Built on the first call instead of at program start, so it does not depend on the
  // initialisation order of other files' globals. The language makes this first initialisation
  // thread-safe, and if one of the area functions throws, the next call tries again.
  static const commands::CommandTable table{
      dev::commands(), about::commands(), events::commands(), vm::commands(), containers::commands(),
      metrics::commands(), settings::commands(), terminal::commands(), projects::commands(),
      actions::commands(), project_detail::commands(), project_runs::commands(),
      terminal_sessions::commands(),
      serial::commands(),
      allow::commands(),
      control::commands(),
      usb::commands(),
      usbip_health::commands(),
      connect::profile_commands(),
      connect::login_commands(),
      connect::listing_commands(),
      connect::link_commands(),
      package_repo::commands(),
      extension_edit::commands(),
      references::commands(),
      updates::commands(),
      updates::run_commands(),
      onboarding::commands(),
      agent::commands(),
      agent::chat_session_commands(),
      agent::settings_commands(),
      agent::mcp_probe_commands(),
      tessarine::commands(),
  };
  // Every call returns this same object, which lasts until static destruction, so callers may keep
  // the reference while the program runs.
  return table;
}

}  // namespace app::shell
