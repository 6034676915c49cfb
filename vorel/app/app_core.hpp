// Inside the application object (not part of the public interface).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "vorel/app/app.hpp"
#include "vorel/bridge/event_hub.hpp"
#include "vorel/bridge/held_batches.hpp"
#include "vorel/plugins/plugin.hpp"
#include "vorel/window/window_core.hpp"

namespace vorel::detail {

struct AppCore : std::enable_shared_from_this<AppCore> {
  std::shared_ptr<const Context> ctx;
  std::vector<std::string> argv;
  bool automation = false;
  std::filesystem::path data_dir;

  // Registered by the builder; fixed once built.
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins;
  SetupHook setup;
  InvokeHandler invoke;
  std::vector<RunEventHook> run_hooks;
  std::vector<MenuEventHook> menu_hooks;
  SecondInstanceHook second_instance;

  StateMap states;
  EventHub events;
  // Main thread: batches for hidden windows, and the timer that hands them
  // over when they are due.
  HeldBatches held;
  guint held_timer = 0;

  // Windows in creation order; the list is read from any thread.
  mutable std::mutex windows_mu;
  std::vector<std::shared_ptr<WindowCore>> windows;

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  bool running = false;
  bool shutting_down = false;
  bool automation_gave_main = false;
  int automation_windows = 0;

  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_status{0};

  App handle() { return App(shared_from_this()); }

  std::shared_ptr<WindowCore> find_window(std::string_view label) const;
  // Main thread.
  std::shared_ptr<WindowCore> make_window(const WindowConfig& config);
  void forget_window(WindowCore& w);
  void request_exit(int status);

  // Events: queue, and hand each batch to the pages at the next turn of the
  // main loop, ahead of redraws, so a page that renders all the time does
  // not hold them back.
  void queue_event(std::string target, std::string name, std::string payload_json);
  // Posts flush_events to the main loop (a drain the hub asked for).
  void schedule_flush();
  // Main thread: hands the drained batches to the shown windows' pages and
  // holds those for hidden windows (HeldBatches).
  void flush_events();
  // Main thread: evaluates the held batches that are due, and sets the timer
  // for the next ones.
  void release_held();
  // Main thread: window `label` is shown now; what was held for it goes out.
  void window_shown(const std::string& label);
  // Main thread: the page of window `label` is gone (a new document, or the
  // window itself): its listeners and what was held for it.
  void forget_page(const std::string& label);
  void evaluate_batch(WebKitWebView* view, EventHub::Batch& batch);

  // A call from the page of `w` (main thread); `bytes` is its raw byte body
  // when it carried one instead of JSON arguments.
  void route_call(const std::shared_ptr<WindowCore>& w, std::string command, nlohmann::json args,
                  std::optional<std::string> bytes, Resolver resolver);
};

// Whether a page address is one of the application's own pages:
// vorel://localhost/...
bool is_local_page(std::string_view uri);
// The address of a window's page: a full URL as it is, or a path of the
// asset table under vorel://localhost/.
std::string page_url(std::string_view url);

inline constexpr const char* kScheme = "vorel";

// The web context all views share: storage under the data directory, the
// asset scheme, and WebDriver automation when asked for.
void init_web_context(AppCore& app);

// Registers the page bridge of a window's content manager.
void attach_bridge(const std::shared_ptr<WindowCore>& w);

}  // namespace vorel::detail
