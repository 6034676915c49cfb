// The application's own update status, asked of the shell's self-update
// plugin (its manifest endpoint and public key come from the application
// configuration's "updater" section), and the start-up task that publishes
// it as the update watcher's "desktop" status.
//
//   UpdateStatus s = co_await check_desktop_update(app);
//   rt::spawn(run_startup_desktop_check(app, watcher));
//
// The manifest request runs on a thread of the plugin's own, bounded by the
// plugin's time limits; nothing here holds a runtime thread or the shared
// blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/rt/runtime.hpp"
#include "core/updates/updates/status.hpp"
#include "core/updates/updates/update_watcher.hpp"
#include "vorel/app/app.hpp"
#include "vorel/plugins/updater/updater.hpp"

namespace app::updates {

// The application version the desktop status reports: the build's own.
std::string app_version();

// One check through a given updater: its status, and the update when one is
// offered.
struct DesktopCheck {
  core::updates::UpdateStatus status;
  std::optional<vorel::updater::Update> offered;
};

// Asks `updater` for an update. No update: "up_to_date" with `version`; an
// update: "update_available" with "installed" `version`, "latest" the offered
// version and never "released_at"; a failure: desktop_check_error_to_status.
core::rt::Task<DesktopCheck> check_with(vorel::updater::Updater updater, std::string version);

// The updater of `app` as configured, then check_with. When no updater can be
// had: "error" with "updater unavailable: {the plugin's text}".
core::rt::Task<core::updates::UpdateStatus> check_desktop_update(vorel::App app);

// The manifest without a build for this platform (own key or every fallback
// key) counts as "up_to_date" with `version`; any other failure is "error"
// with the plugin's text unchanged.
core::updates::UpdateStatus desktop_check_error_to_status(const vorel::updater::UpdaterError& error,
                                                          std::string_view version);

// Runs check_desktop_update once and publishes its status with
// set_desktop_status. No delay, no retry, nothing logged.
core::rt::Task<void> run_startup_desktop_check(vorel::App app, std::shared_ptr<core::updates::UpdateWatcher> watcher);

}  // namespace app::updates
