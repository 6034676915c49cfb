// The application's commands: the list of its areas. A new command goes into
// its own area's table.
#include "services/about/about.hpp"
#include "agent/agent/agent.hpp"
#include "agent/agent/chat_sessions.hpp"
#include "agent/agent/mcp_probe_command.hpp"
#include "agent/agent/settings_commands.hpp"
#include "projects/actions/actions.hpp"
#include "devices/allow/allow.hpp"
#include "connect/connect/link.hpp"
#include "connect/connect/listings.hpp"
#include "connect/connect/login.hpp"
#include "connect/connect/profiles.hpp"
#include "foundation/commands/dispatcher.hpp"
#include "vm/containers/containers.hpp"
#include "devices/control/control.hpp"
#include "foundation/dev/dev_commands.hpp"
#include "services/events/events.hpp"
#include "packages/extension_edit/extension_edit.hpp"
#include "vm/metrics/metrics.hpp"
#include "updates/onboarding/onboarding.hpp"
#include "packages/package_repo/package_repo.hpp"
#include "projects/project_detail/project_detail.hpp"
#include "runs/project_runs/project_runs.hpp"
#include "projects/projects/projects.hpp"
#include "packages/references/references.hpp"
#include "devices/serial/serial.hpp"
#include "services/settings/settings.hpp"
#include "shell/shell/shell.hpp"
#include "chat/tessarine/chat_messages.hpp"
#include "devices/usb/usb.hpp"
#include "runs/terminal/terminal.hpp"
#include "runs/terminal_sessions/terminal_sessions.hpp"
#include "updates/updates/apply_update.hpp"
#include "updates/updates/updates.hpp"
#include "devices/usbip_health/usbip_health.hpp"
#include "vm/vm/vm.hpp"

namespace app::shell {

// Listing a table here makes its commands known but registers no state for them; that is the work
// of `install_areas`. The wiring test walks the result after a full start-up: a name must not
// occur in two tables, and each handler, called with an empty argument object, has to answer
// without reporting unmanaged state. A new area therefore needs both its line here and its install
// step.
const commands::CommandTable& command_table() {
  // The braced list runs the area functions from left to right, once, on the first call.
  // Concurrent first callers wait for that one construction, and later calls skip it, so an area
  // function must not count on being asked again when something changes.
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
  // The table is handed out as a const reference to the static object, so nothing is copied per
  // call and callers cannot add entries at run time.
  return table;
}

}  // namespace app::shell
