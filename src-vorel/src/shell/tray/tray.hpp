// The tray: one icon in the desktop's status area whose menu mirrors the
// development VM and gives quick access to the VM lifecycle, the windows,
// the logs, the update check and quitting.
//
//   tray::install(services);             // main thread, once, at setup
//   services.tray->request_refresh();    // rebuild now (any thread)
//
// `install` creates the icon and starts the refresh task: the whole menu is
// rebuilt whenever the VM state changes, on `request_refresh` and every 30 s,
// and the icon and its title switch to the dimmed, "hibernated" look exactly
// while the VM is paused. Each build reads the cloud sign-in line from the
// product CLI's credentials file; the credentials watcher
// (connect::forward_profile_changes) calls `request_refresh` on every change
// of that file, so the line follows sign-ins at once. Choosing an item hands its id to every menu hook of
// the application (`vorel::App::dispatch_menu_event`, which reaches the
// application menu handler) and to `handle_menu_event`.
//
// Desktops without a tray. The icon goes through the StatusNotifierItem
// protocol (libayatana-appindicator3, loaded at run time). A session without
// a status-notifier host is normal (a bare X server, a minimal window
// manager): the library still creates the icon and shows it once a host
// appears, so nothing is reported. A machine without the library at all is
// a supported set-up too: `install` writes one line on standard error and
// carries on without an icon, while the menu model and its refresh task keep
// running. Only a failure of a library that is present (it refuses to create
// the icon), a broken embedded image or an icon directory that cannot be
// written make `install` throw, which stops the start-up.
//
// Not wired yet, because its subsystem does not exist in this program: the
// recent projects submenu is built from an empty project list (it shows "No
// projects yet"); a project watcher will call `request_refresh`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bridges/emit.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "shell/tray/icons.hpp"
#include "shell/tray/menu_model.hpp"
#include "vorel/app/app.hpp"

namespace app {
class Services;
}

namespace app::tray {

inline constexpr std::chrono::seconds kRefreshPeriod{30};
// The cloud service's web console.
inline constexpr std::string_view kConnectWebUrl = "https://connect.lunaric.dev";

// Where the tray shows its menu and its look. Called from the refresh task,
// on a runtime thread.
class TraySurface {
 public:
  virtual ~TraySurface() = default;
  virtual void show_menu(std::vector<MenuItem> menu) = 0;
  virtual void show_look(bool hibernated, const TrayImage& image, const std::string& tooltip) = 0;
};

// The state behind the icon: what the menu is built from, the two images,
// and the refresh task that keeps the surface current.
class TrayController : public std::enable_shared_from_this<TrayController> {
 public:
  struct Private {};
  TrayController(Private, std::shared_ptr<core::vm::VmSupervisor> vm, TrayIcons icons,
                 std::shared_ptr<TraySurface> surface, bool hibernated, core::rt::Duration period);

  // A controller that remembers `hibernated` as the look shown now. Starts
  // no task.
  static std::shared_ptr<TrayController> create(std::shared_ptr<core::vm::VmSupervisor> vm, TrayIcons icons,
                                                std::shared_ptr<TraySurface> surface, bool hibernated,
                                                core::rt::Duration period = kRefreshPeriod);

  // What a menu build reads now.
  TrayView view() const;
  std::vector<MenuItem> build_menu() const { return tray::build_menu(view()); }
  const TrayIcons& icons() const { return icons_; }

  // Wakes the refresh task for a rebuild. Any thread.
  void request_refresh();
  // Ends the refresh task after its current step. Any thread.
  void close();

  // The refresh task: a rebuild after each request made since `create`, each
  // VM state change (through `follow_vm`) and each period; ends after
  // `close`. Start it once per controller.
  static core::rt::Task<void> run_refresh(std::shared_ptr<TrayController> self);
  // Requests a rebuild for every change `rx` reports; closes the controller
  // when the supervisor's state channel ends.
  static core::rt::Task<void> follow_vm(std::shared_ptr<TrayController> self,
                                        core::vm::VmSupervisor::StateReceiver rx);

 private:
  void refresh();

  std::shared_ptr<core::vm::VmSupervisor> vm_;
  TrayIcons icons_;
  std::shared_ptr<TraySurface> surface_;
  bool hibernated_;  // the look shown now; the refresh task's own
  core::rt::Duration period_;
  core::rt::Watch<std::uint64_t> wakeups_{0};
  // Subscribed at creation, so that no request made before the refresh task
  // starts is lost; the task takes it.
  std::optional<core::rt::Watch<std::uint64_t>::Receiver> wakeups_rx_;
  std::atomic<bool> closed_{false};
};

// Creates the icon and starts the refresh task (see the top of this file);
// the controller goes into `services.tray` and is closed at exit. Main
// thread. Needs the VM area. Throws TrayError.
void install(Services& services);

// Carries out a chosen menu item. Main thread; ids it does not know do
// nothing. VM operations and the update check run as tasks on the runtime;
// their failures show only through the VM state and the event log. A
// serial item shows the device's pop-out monitor window
// (serial::open_serial_monitor_window). The pages' events go through `emit`.
void handle_menu_event(vorel::App& app, std::shared_ptr<core::vm::VmSupervisor> vm, const std::string& id,
                       const bridges::Emit& emit);

// Shows the window, focuses it, unminimizes it and focuses it again; a
// missing window is no error.
void show_window(vorel::App& app, std::string_view label);
// Opens the file manager on events.log in the state directory, or on the
// directory (created first) when there is no log yet. Blocks until the
// opener has exited; failures are ignored.
void reveal_logs_in_finder();
// Starts the update check on the runtime and returns at once. The check
// refreshes the update watcher (UpdatesAppState), asks the self-update
// plugin for the application's own update, publishes that as the watcher's
// "desktop" status and sends "tray-update-status": {"status":"up_to_date"},
// {"status":"update_available"} or {"message":...,"status":"error"} (the
// plugin's text; "updates state unavailable" without the updates area). An
// offered update is then downloaded and installed, silently, for the next
// start.
void spawn_check_for_updates(vorel::App app, bridges::Emit emit);

// The project name of an "open_project::" path: its last component, or the
// whole text when it has none.
std::string project_name_of(std::string_view path);

}  // namespace app::tray
