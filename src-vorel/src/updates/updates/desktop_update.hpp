// The application's own update, through the shell's self-update plugin
// configured by the application (its manifest endpoint and public key): ask
// for a newer version, download and install it while reporting each received
// piece on update-progress:{run_id}, then relaunch. Lines go to the page on
// update-output:{run_id} (stream "stdout") and, but for the replacing line,
// into the event log as "desktop" lines.
//
//   auto result = co_await apply_desktop_update(app, events, run_id);
//   if (result.relaunching) co_return;   // the application is being replaced
//
// The plugin runs its transfers and the install on threads of its own; the
// routine holds no runtime thread and none of the shared blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "vorel/app/app.hpp"
#include "vorel/plugins/updater/updater.hpp"

namespace app::updates {

struct DesktopUpdateResult {
  // Nothing when the run succeeded, else the failure text:
  //   "updater unavailable: {}", "update check failed: {}",
  //   "download_and_install failed: {}", "relaunch failed: {}"
  std::optional<std::string> failure;
  // Installed, and the relaunch asked for: the run ends here, without an
  // exit event.
  bool relaunching = false;
};

// How the updater is had: the application's configured one.
using ObtainUpdater = std::function<vorel::updater::Updater(const vorel::App&)>;

core::rt::Task<DesktopUpdateResult> apply_desktop_update(vorel::App app,
                                                         std::shared_ptr<core::events_ring::EventsRing> events,
                                                         std::uint32_t run_id);
// The same with the updater from `obtain`.
core::rt::Task<DesktopUpdateResult> apply_desktop_update_with(vorel::App app, ObtainUpdater obtain,
                                                              std::shared_ptr<core::events_ring::EventsRing> events,
                                                              std::uint32_t run_id);

}  // namespace app::updates
