#include "shell/shell.hpp"

#include "actions/actions.hpp"
#include "cli/cli.hpp"
#include "containers/containers.hpp"
#include "context/context.hpp"
#include "events/events.hpp"
#include "metrics/metrics.hpp"
#include "project_runs/project_runs.hpp"
#include "projects/projects.hpp"
#include "services/services.hpp"
#include "settings/settings.hpp"
#include "shutdown/signals.hpp"
#include "terminal_sessions/terminal_sessions.hpp"
#include "tray/tray.hpp"
#include "vm/vm.hpp"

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

}  // namespace

void install_areas(Services& s, const std::function<void()>& watch_signals) {
  cli::install(s);         // PATH, the CLI and its runner, the VM state directory
  projects::install(s);    // the project list, its watcher and the start-up scan
  actions::install(s);     // create, delete, rename and duplicate projects
  events::install(s);      // the event log
  project_runs::install(s);  // the project action runs
  vm::install(s);          // the VM supervisor
  terminal_sessions::install(s);  // the terminal tabs; closed at exit
  settings::install(s);    // the stored CLI overrides and VM directory, made live
  tray::install(s);        // a failure here stops the start-up
  watch_signals();         // from here on a signal runs the clean-up
  containers::install(s);  // the VM's containers
  metrics::install(s);     // the guest's metrics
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
  if (auto chat = app.get_window("chat")) chat->on_event(handle_chat_window_event);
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
