/*
 * Keeps a status-area menu in step with the VM and carries out what the user picks from it. On the
 * main thread, install subscribes to the VM state, sets up the icon with a first menu and then
 * starts two tasks. One task turns VM state changes into wakeups; the other waits for a wakeup or
 * the period, rebuilds the menu and passes it to the surface, which posts the GTK work back to the
 * main thread. A chosen item travels the other way: its id reaches handle_menu_event, which acts
 * directly or spawns a task for slow work.
 */
#include "shell/tray/tray.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/foundation/base/log.hpp"
#include "core/connect/connect_credentials/connect_credentials.hpp"
#include "core/foundation/models/navigation.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "foundation/pal/url_opener.hpp"
#include "devices/serial/serial.hpp"
#include "foundation/services/services.hpp"
#include "shell/tray/gtk_menu.hpp"
#include "shell/tray/indicator.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/desktop_check.hpp"
#include "vorel/plugins/updater/updater.hpp"

namespace app::tray {

namespace fs = std::filesystem;
namespace rt = core::rt;
using core::models::NavigationRequest;
using core::models::NavPane;
using core::vm::VmSupervisor;

namespace {

constexpr std::string_view kLog = "tray";
constexpr std::string_view kNormalIcon = "lunaric-tray";
constexpr std::string_view kHibernatedIcon = "lunaric-tray-hibernated";

// The name is also the stem of the PNG in the icon directory, so the file written and the name
// given to the indicator must both come from here.
std::string icon_name_for(bool hibernated) { return std::string(hibernated ? kHibernatedIcon : kNormalIcon); }

// A private directory for the icon files the status-notifier host reads:
// under the user's runtime directory, else a new temporary one.
fs::path make_icon_dir() {
  std::error_code ec;
  fs::path dir = fs::path(g_get_user_runtime_dir()) / "lunaric-desktop" / "tray";
  fs::create_directories(dir, ec);
  // A directory that already exists leaves ec clear, so the access check is what catches one this
  // process cannot write to and sends it to the temporary fallback.
  if (!ec && ::access(dir.c_str(), W_OK) == 0) {
    ::chmod(dir.c_str(), 0700);
    return dir;
  }
  GError* err = nullptr;
  // GLib replaces the XXXXXX, creates the directory and returns a string the caller owns, hence
  // the copy into a path before g_free.
  gchar* tmp = g_dir_make_tmp("lunaric-tray-XXXXXX", &err);
  if (!tmp) {
    std::string msg = err ? err->message : "no temporary directory";
    if (err) g_error_free(err);
    throw TrayError("cannot make a directory for the tray icon: " + msg);
  }
  fs::path out = tmp;
  g_free(tmp);
  return out;
}

// The tray's GTK side: menus and looks are handed to the main thread, where
// the indicator (when the library is there) takes them.
class GtkSurface : public TraySurface {
 public:
  GtkSurface(vorel::App app, std::shared_ptr<StatusIndicator> indicator, fs::path icon_dir, ActivateFn on_activate)
      : app_(std::move(app)),
        indicator_(std::move(indicator)),
        icon_dir_(std::move(icon_dir)),
        on_activate_(std::move(on_activate)) {}

  void show_menu(std::vector<MenuItem> menu) override {
    // Without the library the indicator is null and both show methods do nothing, so the refresh
    // task can run the same way on such machines.
    if (!indicator_) return;
    // The posted closure holds its own copies instead of `this`, so it stays valid if the surface
    // is gone before the main loop runs it.
    auto indicator = indicator_;
    auto activate = on_activate_;
    app_.run_on_main([indicator, activate, menu = std::move(menu)] {
      indicator->set_menu(realise_menu(menu, activate));
    });
  }

  void show_look(bool hibernated, const TrayImage& image, const std::string& tooltip) override {
    if (!indicator_) return;
    try {
      // The file is written before the switch is posted, so it is in place when the main thread
      // names it to the indicator.
      write_png(image, icon_file(hibernated));
    } catch (const std::exception&) {
      return;  // the previous look stays
    }
    auto indicator = indicator_;
    app_.run_on_main([indicator, name = icon_name_for(hibernated), tooltip] {
      indicator->set_icon(name, tooltip);
      indicator->set_title(tooltip);
    });
  }

  fs::path icon_file(bool hibernated) const { return icon_dir_ / (icon_name_for(hibernated) + ".png"); }

 private:
  vorel::App app_;
  std::shared_ptr<StatusIndicator> indicator_;
  fs::path icon_dir_;
  ActivateFn on_activate_;
};

enum class VmAction { Start, Stop, Restart, Wake, Pause };

// One VM operation chosen in the menu; its outcome reaches the user through
// the VM state and the event log only.
rt::Task<void> run_vm_action(std::shared_ptr<VmSupervisor> vm, VmAction action) {
  try {
    switch (action) {
      case VmAction::Start:
        co_await vm->start();
        break;
      case VmAction::Stop:
        co_await vm->stop();
        break;
      case VmAction::Restart:
        co_await vm->restart();
        break;
      case VmAction::Wake:
        co_await vm->wake();
        break;
      case VmAction::Pause:
        co_await vm->pause();
        break;
    }
  } catch (const std::exception&) {
  }
}

// A serial item: the device's pop-out monitor window, shown or made (a
// window that cannot be made is only logged); then the pages hear which
// device was chosen, either way.
void open_serial_window(vorel::App& app, const std::string& path, const bridges::Emit& emit) {
  try {
    serial::open_serial_monitor_window(app, path);
  } catch (const std::exception& e) {
    core::log(kLog, "{}", e.what());
  }
  bridges::emit_quietly(emit, "tray-serial-selected", nlohmann::ordered_json{{"path", path}});
}

// The page's answer for a desktop status: its kind, and the message of an
// error (keys in alphabetical order).
nlohmann::ordered_json update_status_payload(const core::updates::UpdateStatus& status) {
  // Every alternative other than Failed gives a null pointer here and falls through to its kind.
  // ordered_json keeps insertion order, so the order written is the order sent.
  if (const auto* failed = std::get_if<core::updates::UpdateStatus::Failed>(&status.value))
    return {{"message", failed->message}, {"status", "error"}};
  return {{"status", std::string(status.kind())}};
}

// The tray's update check: a full refresh of the CLI and the VM image, then
// the application's own update, which is published as the "desktop" status,
// reported as "tray-update-status" and, when one is offered, downloaded and
// installed for the next start. Every failure after the report is dropped.
rt::Task<void> run_update_check(vorel::App app, bridges::Emit emit) {
  // Null when no updates state was put under the application's management; the page then gets an
  // error report instead of silence.
  auto state = app.try_state<updates::UpdatesAppState>();
  if (!state) {
    const nlohmann::ordered_json payload = {{"message", "updates state unavailable"}, {"status", "error"}};
    bridges::emit_quietly(emit, "tray-update-status", payload);
    co_return;
  }
  auto refresh = state->watcher->refresh();
  co_await std::move(refresh);

  // Stays empty when from_app throws, for example when the plugin is not configured. The status
  // then carries the exception text, the check is skipped, and with no offer the task ends after
  // its report.
  std::optional<vorel::updater::Updater> updater;
  core::updates::UpdateStatus status;
  try {
    updater.emplace(vorel::updater::Updater::from_app(app));
  } catch (const std::exception& e) {
    status = core::updates::UpdateStatus::error(e.what());
  }
  std::optional<vorel::updater::Update> offered;
  if (updater) {
    auto check = updates::check_with(*updater, updates::app_version());
    updates::DesktopCheck result = co_await std::move(check);
    status = std::move(result.status);
    offered = std::move(result.offered);
  }
  // Published before the event goes out, so a listener that reads the watcher on receiving the
  // event finds this status there.
  state->watcher->set_desktop_status(status);
  bridges::emit_quietly(emit, "tray-update-status", update_status_payload(status));
  if (!offered) co_return;
  try {
    // updater and offered both live in the coroutine frame, so the references used by the
    // installation hold while it is suspended.
    auto install = updater->download_and_install(*offered, nullptr, nullptr);
    co_await std::move(install);
  } catch (const std::exception&) {
    // The next check offers it again.
  }
}

// The cloud account the CLI has signed in, read afresh; a file that cannot
// be read or parsed counts as signed out.
std::optional<ConnectProfile> signed_in_account() {
  namespace cc = core::connect_credentials;
  // A broken credentials file costs the menu only its sign-in line. If the exception left view(),
  // refresh would drop the whole new menu.
  try {
    auto profile = cc::load_profile(cc::default_credentials_path());
    if (!profile) return std::nullopt;
    return ConnectProfile{.user_email = profile->user_email, .user_name = profile->user_name};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The request converts itself to JSON; the projects pane, for instance, becomes
// {"kind":"pane","pane":"projects"}.
void send_navigation(const bridges::Emit& emit, NavigationRequest request) {
  nlohmann::ordered_json payload = request;
  emit("mcp-navigation", payload);
}

}  // namespace

// ---------------------------------------------------------------------------
// Controller and refresh task

TrayController::TrayController(Private, std::shared_ptr<VmSupervisor> vm, TrayIcons icons,
                               std::shared_ptr<TraySurface> surface, bool hibernated, rt::Duration period)
    : vm_(std::move(vm)),
      icons_(std::move(icons)),
      surface_(std::move(surface)),
      hibernated_(hibernated),
      period_(period),
      wakeups_rx_(wakeups_.subscribe()) {}

// `hibernated` must match the look on screen at this moment, because refresh calls show_look only
// when the VM's look differs from the remembered one.
std::shared_ptr<TrayController> TrayController::create(std::shared_ptr<VmSupervisor> vm, TrayIcons icons,
                                                       std::shared_ptr<TraySurface> surface, bool hibernated,
                                                       rt::Duration period) {
  return std::make_shared<TrayController>(Private{}, std::move(vm), std::move(icons), std::move(surface), hibernated,
                                          period);
}

// Nothing is cached: each call reads the supervisor, the credentials file and the serial devices
// on the calling thread, which is the main thread for the first menu and a runtime thread later.
TrayView TrayController::view() const {
  TrayView v;
  v.state = vm_->current_state();
  v.profile = signed_in_account();
  v.serial = scan_serial_devices();
  v.now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return v;
}

void TrayController::request_refresh() {
  // The count only marks a change; run_refresh never reads its value. Returning true is what tells
  // the receiver that something was modified.
  wakeups_.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

void TrayController::close() {
  // The flag has to be set before the wakeup. In the other order the task could wake, still see
  // false, rebuild and then sleep for up to a whole period.
  closed_ = true;
  request_refresh();
}

void TrayController::refresh() {
  // The menu has its own try block, so a failed build does not keep the icon from following the
  // VM.
  try {
    surface_->show_menu(build_menu());
  } catch (const std::exception&) {
    // The previous menu stays.
  }
  // The state is read a second time and may be newer than the one in the menu; follow_vm requests
  // another rebuild for that change, which brings the two together.
  bool look = hibernated_look(vm_->current_state());
  // Stopped to running compares false with false and returns here; running to paused gives true
  // against false and shows the dimmed look once.
  if (look == hibernated_) return;
  try {
    surface_->show_look(look, icons_.for_look(look), tooltip_for(look));
  } catch (const std::exception&) {
  }
  hibernated_ = look;
}

rt::Task<void> TrayController::run_refresh(std::shared_ptr<TrayController> self) {
  if (!self->wakeups_rx_) co_return;  // a second refresh task: nothing to do
  auto wakeups = std::move(*self->wakeups_rx_);
  // Moving out of an optional leaves it engaged, so only this reset lets a second call see that
  // the receiver is taken.
  self->wakeups_rx_.reset();
  auto next_tick = std::chrono::steady_clock::now() + self->period_;
  while (!self->closed_) {
    auto now = std::chrono::steady_clock::now();
    // An overdue tick gives a zero wait instead of a negative one.
    rt::Duration wait = next_tick > now ? rt::Duration(next_tick - now) : rt::Duration::zero();
    // An empty result means the timeout ran out. A request does not move next_tick: with a 30 s
    // period, one at 12 s rebuilds then, and the tick at 30 s still comes.
    auto woken = co_await rt::with_timeout(wait, wakeups.changed());
    if (!woken) {
      // The period's tick; one missed by a long rebuild is not made up.
      next_tick = std::max(next_tick + self->period_, std::chrono::steady_clock::now());
    }
    // close() arrives as an ordinary wakeup, so without this second look at the flag one more menu
    // would be shown after closing.
    if (self->closed_) break;
    self->refresh();
  }
}

rt::Task<void> TrayController::follow_vm(std::shared_ptr<TrayController> self, VmSupervisor::StateReceiver rx) {
  for (;;) {
    auto state = co_await rx.changed();
    if (!state) break;
    self->request_refresh();
  }
  // With no supervisor left to report on, this stops run_refresh, which would otherwise go on
  // rebuilding every period.
  self->close();
}

// ---------------------------------------------------------------------------
// Installation

void install(Services& services) {
  vorel::App& app = services.app;
  std::shared_ptr<VmSupervisor> vm = services.vm;
  bridges::Emit emit = services.emit;
  // Subscribing comes before the state is read below, so a change between the two is still
  // reported through rx.
  auto rx = vm->subscribe();  // the current state counts as seen
  auto icons = TrayIcons::from_png(embedded_tray_png());
  const bool hibernated = hibernated_look(vm->current_state());

  std::string why;
  std::shared_ptr<StatusIndicator> indicator = StatusIndicator::load(&why);
  fs::path icon_dir;
  if (indicator) {
    // Left empty without an indicator, which is harmless because the surface then returns before
    // it uses the path.
    icon_dir = make_icon_dir();
  } else {
    core::log(kLog, "no status icon library ({}); running without a tray icon", why);
  }

  ActivateFn on_activate = [app, vm, emit](const std::string& id) {
    // The lambda is not mutable, so its captured app is const; the copy gives the calls below an
    // App they can modify.
    vorel::App a = app;
    a.dispatch_menu_event(id);
    handle_menu_event(a, vm, id, emit);
  };
  auto surface = std::make_shared<GtkSurface>(app, indicator, icon_dir, on_activate);
  auto controller = TrayController::create(vm, std::move(icons), surface, hibernated);
  // Built here so that the icon has a menu from the start instead of waiting for the first wakeup
  // or tick.
  auto menu = controller->build_menu();

  if (indicator) {
    // The PNG must exist before the indicator is given its name. These calls go straight to the
    // indicator because install already runs on the main thread, and their exceptions reach the
    // caller.
    write_png(controller->icons().for_look(hibernated), surface->icon_file(hibernated));
    indicator->create(std::string(kTrayId), icon_dir, icon_name_for(hibernated), tooltip_for(hibernated));
    indicator->set_icon(icon_name_for(hibernated), tooltip_for(hibernated));
    indicator->set_menu(realise_menu(menu, on_activate));
  }

  // Started after the icon is complete. Changes made since the subscriptions are not lost, as both
  // receivers were taken earlier.
  rt::spawn(TrayController::follow_vm(controller, std::move(rx)));
  rt::spawn(TrayController::run_refresh(controller));
  services.tray = controller;
  services.at_exit("tray", [controller] { controller->close(); });
}

// ---------------------------------------------------------------------------
// Menu actions

std::string project_name_of(std::string_view path) {
  std::string last;
  for (const auto& part : fs::path(path)) {
    std::string s = part.string();
    // A trailing slash yields an empty last component and the root yields "/", so skipping them
    // makes "/a/demo/" give "demo".
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  // "/" and "" leave nothing, and "/a/.." ends in a component that names no directory of its own;
  // these come back whole.
  if (last.empty() || last == "..") return std::string(path);
  return last;
}

void show_window(vorel::App& app, std::string_view label) {
  auto w = app.get_window(label);
  if (!w) return;
  w->show();
  w->set_focus();
  w->unminimize();
  w->set_focus();
}

void reveal_logs_in_finder() {
  fs::path dir = pal::FsPaths().state_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path log = dir / "events.log";
  // The error_code overload returns false for a missing or unreadable log, which selects the
  // directory.
  fs::path target = fs::is_regular_file(log, ec) ? log : dir;
  try {
    pal::UrlOpener().reveal_in_files(target);
  } catch (const std::exception&) {
  }
}

void spawn_check_for_updates(vorel::App app, bridges::Emit emit) {
  rt::spawn(run_update_check(std::move(app), std::move(emit)));
}

// Fixed ids are compared whole before the two prefixes are tried, and an id matching neither falls
// through without effect. The strings have to agree with the ids the menu model assigns.
void handle_menu_event(vorel::App& app, std::shared_ptr<VmSupervisor> vm, const std::string& id,
                       const bridges::Emit& emit) {
  constexpr std::string_view kProject = "open_project::";
  constexpr std::string_view kSerial = "open_serial::";

  if (id == "quit") {
    app.exit(0);
  } else if (id == "about") {
    show_window(app, "main");
    emit("open-about", nullptr);
  } else if (id == "vm_start") {
    rt::spawn(run_vm_action(std::move(vm), VmAction::Start));
  } else if (id == "vm_stop") {
    rt::spawn(run_vm_action(std::move(vm), VmAction::Stop));
  } else if (id == "vm_restart") {
    rt::spawn(run_vm_action(std::move(vm), VmAction::Restart));
  } else if (id == "vm_wake") {
    rt::spawn(run_vm_action(std::move(vm), VmAction::Wake));
  } else if (id == "vm_pause") {
    rt::spawn(run_vm_action(std::move(vm), VmAction::Pause));
  } else if (id == "show_dashboard") {
    show_window(app, "main");
  } else if (id == "show_chat") {
    show_window(app, "chat");
  } else if (id == "new_project") {
    show_window(app, "main");
    // The pane is switched first, then the page is told to begin a new project; the tests hold
    // this order.
    send_navigation(emit, NavigationRequest::Pane{NavPane::Projects});
    emit("tray-new-project", nullptr);
  } else if (id == "open_projects_pane") {
    show_window(app, "main");
    send_navigation(emit, NavigationRequest::Pane{NavPane::Projects});
  } else if (id == "reveal_logs") {
    reveal_logs_in_finder();
  } else if (id == "check_updates") {
    spawn_check_for_updates(app, emit);
  } else if (id == "open_connect_web") {
    try {
      pal::UrlOpener().open_url(kConnectWebUrl);
    } catch (const std::exception&) {
    }
  } else if (id == "reload_chat") {
    if (auto chat = app.get_window("chat")) {
      chat->eval("window.location.reload()");
      chat->show();
      chat->set_focus();
    }
  } else if (id.starts_with(kProject)) {
    // The view points into id, which outlives the call, and project_name_of returns its own
    // string. "open_project::/srv/other/demo/" focuses "demo".
    std::string_view path = std::string_view(id).substr(kProject.size());
    show_window(app, "main");
    send_navigation(emit, NavigationRequest::FocusProject{project_name_of(path)});
  } else if (id.starts_with(kSerial)) {
    open_serial_window(app, id.substr(kSerial.size()), emit);
  }
}

}  // namespace app::tray
