// The cloud service link: the CLI's profiles and sign-in, the cloud
// listings and the project link, all through the product CLI, and the
// watcher that tells the pages when the signed-in account changes.
//
//   connect::install(services);   // after the tray: sign-in slot, then the credentials watcher
#pragma once

namespace app {
class Services;
}

namespace app::connect {

// Registers the empty sign-in slot (ConnectAppState) and starts the
// credentials watcher, which emits "connect-profile-changed" once now and
// after every change, and rebuilds the tray's menu with it. The watcher is
// closed at exit.
void install(Services& services);

}  // namespace app::connect
