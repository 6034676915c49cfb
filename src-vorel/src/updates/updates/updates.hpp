// The updates area: the update watcher made at start-up from the CLI chosen
// at launch, its page bridge, its daily refresh loop, the start-up check of
// the application's own version, and the pages' two status commands.
//
//   updates::install(services);   // after the VM supervisor
//
// Commands (state UpdatesAppState; neither ever fails with a text of its
// own, every problem is an "error" status inside the snapshot):
//   get_update_status  -> the watcher's current UpdatesSnapshot, at once; it
//                         starts no check and waits for none
//   refresh_updates    -> deletes the CLI's cached VM check, waits for its own
//                         full refresh (behind any refresh already running),
//                         checks the application's own version, publishes
//                         that as "desktop", emits the current snapshot as
//                         "updates-snapshot" and answers the same snapshot
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/updates/updates/status.hpp"
#include "core/updates/updates/update_watcher.hpp"
#include "projects/projects/cli_locator.hpp"

namespace app {
class Services;
}

namespace app::updates {

nlohmann::ordered_json get_update_status(const commands::Call& call);
core::rt::Task<nlohmann::ordered_json> refresh_updates(commands::Call call);

commands::CommandList commands();

// A Homebrew path: its canonical form holds "/Cellar/", or the path itself
// begins with "/opt/homebrew/".
bool is_homebrew_path(const std::filesystem::path& path);

// How the CLI chosen at launch was installed: "bundled" for the copy beside
// the application; for a system path "homebrew" when is_homebrew_path says
// so, else "direct". A path that is the stored override (`override_path`)
// came from no discovered install: "direct".
core::updates::CliInstallKind install_kind_of(const projects::CliSource& source,
                                              const std::optional<std::filesystem::path>& override_path);

// In this order: the watcher over the launch-time CLI (the managed
// projects::CliSource; throws core::Error when the CLI area has not
// registered it), forward_snapshots, UpdatesAppState, the refresh loop, the
// start-up desktop check. Main thread, once. `options` place the release
// host and the timings (tests).
void install(Services& s, core::updates::UpdateWatcherOptions options);
void install(Services& s);

}  // namespace app::updates
