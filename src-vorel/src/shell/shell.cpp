#include "shell/shell.hpp"

#include <cstdlib>

#include "app_handle.hpp"
#include "bridges/bridges.hpp"
#include "containers/containers.hpp"
#include "core/cli/cli_runner.hpp"
#include "core/containers_watcher/containers_watcher.hpp"
#include "core/events_ring/events_ring.hpp"
#include "core/path_augment/path_augment.hpp"
#include "core/vm/state_paths.hpp"
#include "core/vm/supervisor.hpp"
#include "core/vm_metrics/vm_metrics.hpp"
#include "metrics/metrics.hpp"
#include "pal/fs_paths.hpp"
#include "projects/cli_locator.hpp"
#include "shutdown/signals.hpp"
#include "tray/tray.hpp"
#include "vm/app_state.hpp"
#include "vm/commands.hpp"

namespace app::shell {

namespace {

// What the CLI discovery needs of the running application.
struct ShellHandle : AppHandle {
  explicit ShellHandle(vorel::App a) : app(std::move(a)) {}
  std::optional<std::filesystem::path> resource_dir() const override { return app.resource_dir(); }
  vorel::App app;
};

void hide_on_close(const vorel::WindowEvent& event) {
  if (event.kind != vorel::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  event.window.hide();
}

}  // namespace

void setup_app(vorel::App& app) {
  using core::rt::spawn;

  // The login shell's PATH first, so everything started later finds the
  // user's tools.
  if (auto path = core::path_augment::augmented_path()) ::setenv("PATH", path->c_str(), 1);

  ShellHandle handle(app);
  auto [source, report] = core::rt::block_on(projects::select_cli_source(&handle));
  auto cli = core::cli::CliRunner::create(source.path);

  const char* home_env = std::getenv("HOME");
  std::filesystem::path home = home_env ? home_env : "/";
  auto vm_paths = core::vm::StatePaths::default_for_home(home);

  app.manage(std::make_shared<projects::CliSource>(source));

  // Event log.
  auto events = core::events_ring::EventsRing::create();
  events->set_log_file(pal::FsPaths().state_dir() / "events.log");
  app.manage(std::make_shared<vm::EventsAppState>(vm::EventsAppState{events}));
  spawn(bridges::forward_logged_events(app, events->subscribe()));

  // Development VM: the supervisor, its reconciler, its state and its log.
  auto supervisor = core::vm::VmSupervisor::create(cli, vm_paths);
  spawn(core::vm::VmSupervisor::run_reconciler_loop(supervisor));
  vm::forward_state(app, supervisor);
  spawn(bridges::forward_vm_log_to_ring(supervisor->subscribe_log(), events));

  // The tray icon and its menu; a failure here stops the start-up.
  tray::install(app, supervisor);

  // Containers of the VM.
  auto containers_watcher = core::containers_watcher::ContainersWatcher::create(std::nullopt, std::nullopt);
  containers::forward_changes(app, containers_watcher);
  spawn(core::containers_watcher::supervise_container_events(supervisor->subscribe(), containers_watcher));
  app.manage(std::make_shared<containers::ContainersAppState>(containers::ContainersAppState{containers_watcher}));

  // Guest metrics.
  auto poller = std::make_shared<core::vm_metrics::VmMetricsPoller>(supervisor->subscribe(), vm_paths.qga_socket());
  metrics::forward_changes(app, poller);
  spawn(core::vm_metrics::VmMetricsPoller::run_poll_loop(poller));
  app.manage(std::make_shared<metrics::MetricsAppState>(metrics::MetricsAppState{poller}));

  app.manage(std::make_shared<vm::VmAppState>(vm::VmAppState{supervisor}));

  // No subsystem with its own clean-up exists yet; the signal road only
  // ends the process with the signal's status.
  shutdown::watch_shutdown_signals(nullptr);

  if (auto main = app.get_window("main")) {
    main->set_icon(app.context().default_window_icon);
    main->set_decorations(false);  // the page draws its own title bar
    main->on_event(handle_main_window_event);
    main->show();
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

void handle_run_event(vorel::App&, const vorel::RunEvent&) {
  // Nothing to stop yet: the agent chat client and the terminal sessions,
  // which the exit cleans up, do not exist so far.
}

}  // namespace app::shell
