#include "shell/shell/shell.hpp"

#include "projects/actions/actions.hpp"
#include "agent/agent/agent.hpp"
#include "devices/allow/allow.hpp"
#include "services/cli/cli.hpp"
#include "connect/connect/connect.hpp"
#include "vm/containers/containers.hpp"
#include "devices/control/control.hpp"
#include "core/devices/control_plane/control_plane.hpp"
#include "core/devices/usb_tracker/usb_tracker.hpp"
#include "foundation/context/context.hpp"
#include "services/events/events.hpp"
#include "tools/mcp/mcp.hpp"
#include "vm/metrics/metrics.hpp"
#include "updates/onboarding/onboarding.hpp"
#include "foundation/pal/usb_linux.hpp"
#include "runs/project_runs/project_runs.hpp"
#include "projects/projects/projects.hpp"
#include "packages/references/references.hpp"
#include "devices/serial/serial.hpp"
#include "foundation/services/services.hpp"
#include "services/settings/settings.hpp"
#include "foundation/shutdown/signals.hpp"
#include "chat/tessarine/chat_events.hpp"
#include "chat/tessarine/tessarine.hpp"
#include "runs/terminal_sessions/terminal_sessions.hpp"
#include "shell/tray/tray.hpp"
#include "updates/updates/updates.hpp"
#include "devices/usb/usb.hpp"
#include "devices/usbip_health/usbip_health.hpp"
#include "vm/vm/vm.hpp"

namespace app::shell {

namespace {

void hide_on_close(const vorel::WindowEvent& event) {
  if (event.kind != vorel::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  event.window.hide();
}

core::rt::Task<void> clean_up_on_signal(std::shared_ptr<Services> services) {
  auto job = [services] { services->shut_down(); };
  co_await core::rt::spawn_blocking(job);
}

// The passthrough of host USB devices into the VM: the control plane to the
// agent inside it, following the VM's state; the tracker over it and the
// allow list; then the udev monitor that feeds the tracker.
void install_usb_passthrough(Services& s) {
  s.control = core::control_plane::ControlPlane::create(s.vm_paths->control_socket());
  s.app.manage(std::make_shared<control::ControlAppState>(
      control::ControlAppState{control::install(s.emit, s.vm, s.control)}));
  s.usb = usb::install(s, s.allow_list, s.control);
  pal::usb_linux::start(pal::usb_linux::UsbEventSink{
      .appeared =
          [tracker = s.usb](std::optional<std::string> product, std::uint64_t loc, std::uint16_t vid,
                            std::uint16_t pid) { return tracker->handle_appeared(std::move(product), loc, vid, pid); },
      .terminated = [tracker = s.usb](std::uint64_t loc) { return tracker->handle_terminated(loc); }});
}

}  // namespace

void install_areas(Services& s, const std::function<void()>& watch_signals) {
  cli::install(s);         // PATH, the CLI and its runner, the VM state directory
  projects::install(s);    // the project list, its watcher and the start-up scan
  actions::install(s);     // create, delete, rename and duplicate projects
  references::install(s);  // the reference projects, from their cache; refreshed on the page's demand
  events::install(s);      // the event log
  usbip_health::install(s);  // the USB/IP health report: channel, bridge, then the probe (at most ~5 s)
  project_runs::install(s);  // the project action runs
  allow::install(s);       // the USB allow list and its bridge
  vm::install(s);          // the VM supervisor
  updates::install(s);     // the update watcher, its bridge, the daily refresh and the start-up desktop check
  onboarding::install(s);  // the onboarding state store (desktop_state.json and its lock), over the supervisor
  terminal_sessions::install(s);  // the terminal tabs; closed at exit
  serial::install(s);     // the serial commands and pop-out monitor windows, over the tabs' registry
  settings::install(s);    // the stored CLI overrides and VM directory, made live
  tray::install(s);        // a failure here stops the start-up
  connect::install(s);     // the sign-in slot and the credentials watcher
  watch_signals();         // from here on a signal runs the clean-up
  install_usb_passthrough(s);  // control plane, USB tracker, udev monitor
  containers::install(s);  // the VM's containers
  metrics::install(s);     // the guest's metrics
  mcp::install(s);         // the agent tool server on the loopback, and its two bridges to the pages
  agent::install(s);       // the agent runtime line; the tunnel, web API and websocket of the agent in the VM
  tessarine::install(s);   // the agent chat's client; stopped at exit before the terminal sessions close
  vm::register_state(s);   // the VM commands' state
}

void setup_app(vorel::App& app) {
  auto services = std::make_shared<Services>(app);
  app.manage(services);
  install_areas(*services, [services] {
    shutdown::watch_shutdown_signals([services] { return clean_up_on_signal(services); });
  });

  if (auto main = app.get_window("main")) {
    main->set_icon(context::app_icon());
    main->set_decorations(false);  // the page draws its own title bar
    main->on_event(handle_main_window_event);
    main->show();
    main->set_focus();
  }
  if (auto chat = app.get_window("chat")) {
    chat->on_event(handle_chat_window_event);
    // Each focus refreshes the chat's header and status line.
    chat->on_event([weak = std::weak_ptr<Services>(services)](const vorel::WindowEvent& event) {
      if (event.kind != vorel::WindowEvent::Kind::Focused || !event.focused) return;
      if (auto s = weak.lock()) tessarine::push_initial_state_later(tessarine::ChatApp{s->app, s->emit});
    });
  }
}

void focus_main_window(vorel::App& app, std::vector<std::string>, std::string) {
  auto main = app.get_window("main");
  if (!main) return;
  main->show();
  main->unminimize();
  main->set_focus();
}

void handle_main_window_event(const vorel::WindowEvent& event) { hide_on_close(event); }

void handle_chat_window_event(const vorel::WindowEvent& event) { hide_on_close(event); }

void handle_app_menu_event(vorel::App& app, const std::string& id) {
  if (id == "about") {
    if (auto main = app.get_window("main")) {
      main->show();
      main->set_focus();
      app.emit("open-about", nullptr);
    }
  } else if (id == "reload") {
    auto windows = app.windows();
    for (auto& w : windows) {
      if (w.is_focused()) {
        w.eval("window.location.reload()");
        return;
      }
    }
    for (auto& w : windows) w.eval("window.location.reload()");
  } else if (id == "zoom_in" || id == "zoom_out" || id == "zoom_reset") {
    app.emit("window-zoom", id.substr(5));
  }
}

void handle_run_event(vorel::App& app, const vorel::RunEvent& event) {
  if (event.kind != vorel::RunEvent::Kind::Exit) return;
  if (auto services = app.try_state<Services>()) services->shut_down();
}

}  // namespace app::shell
