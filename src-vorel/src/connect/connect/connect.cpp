/*
 * Registers the sign-in slot, then starts the credentials watcher and ties it to the tray and the
 * exit.
 */
#include "connect/connect/connect.hpp"

#include <memory>

#include "connect/connect/login.hpp"
#include "connect/connect/watcher.hpp"
#include "foundation/services/services.hpp"
#include "shell/tray/tray.hpp"

namespace app::connect {

void install(Services& s) {
  s.app.manage(std::make_shared<ConnectAppState>(s.emit));
  // Copied, so that the callback does not depend on s after install returns.
  auto tray = s.tray;
  auto watcher = forward_profile_changes(s.emit, [tray](const auto&) {
    if (tray) tray->request_refresh();
  });
  if (watcher) s.at_exit("credentials watcher", [watcher] { watcher->close(); });
}

}  // namespace app::connect
