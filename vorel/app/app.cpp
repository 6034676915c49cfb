/*
 * Builds the application and runs it: Builder fills a shared AppCore, build() hands it to an App,
 * and App::run() takes it from start-up through the GTK main loop to shutdown. App is a thin
 * handle whose copies share that one core. Events go from emit through the event hub to a flush on
 * the main thread, which runs them as scripts in each window's view or holds them while the window
 * is hidden. Calls from pages come in through route_call, which asks the capability check first
 * and then passes them to a plugin or to the application's handler.
 */
#include "vorel/app/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "vorel/app/app_core.hpp"
#include "vorel/app/gpu_rendering.hpp"
#include "vorel/app/paths.hpp"
#include "vorel/app/single_instance.hpp"
#include "vorel/bridge/page_text.hpp"

namespace vorel {

namespace {

constexpr const char* kLog = "vorel";

// Splits the kernel's NUL-separated argument list. "vorel\0--automation\0" gives two words, and
// two NULs in a row give an empty argument, which is kept.
std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Keeps a last word that has no closing NUL.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Gives compact, single-line JSON. Bytes that are not UTF-8 are replaced, where the default error
// handler would throw out of emit.
std::string dump_json(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// ---- App -----------------------------------------------------------------

int App::run() {
  auto& c = *core_;
  set_main_thread();
  App self = *this;
  // First: it sets the environment WebKit's processes inherit, before the
  // bus, GTK or the runtime have threads that read it.
  choose_web_rendering("/dev/dri");

  // Declared outside the `if` so that the claim lasts until run() returns, not just through the
  // start.
  std::optional<InstanceClaim> claim;
  if (c.second_instance) {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    // The callback holds the core weakly, so the claim does not keep it alive; a launch reported
    // after the core is gone is ignored.
    std::weak_ptr<detail::AppCore> weak = core_;
    claim = claim_single_instance(c.ctx->identity.identifier, c.argv, cwd,
                                  [weak](std::vector<std::string> argv, std::string dir) {
                                    auto app = weak.lock();
                                    if (!app || !app->second_instance) return;
                                    App h(app);
                                    try {
                                      app->second_instance(h, std::move(argv), std::move(dir));
                                    } catch (const std::exception& e) {
                                      core::log(kLog, "the second-launch hook failed: {}", e.what());
                                    }
                                  });
    // A second launch ends here with status 0, before GTK or any plugin starts, even when the
    // running instance could not be reached.
    if (claim->role == InstanceClaim::Role::Secondary) {
      if (!claim->error.empty()) core::log(kLog, "could not reach the running instance: {}", claim->error);
      return 0;
    }
    if (claim->role == InstanceClaim::Role::Unavailable)
      core::log(kLog, "running without the single-instance guard: {}", claim->error);
  }

  // Unlike `gtk_init`, this returns when there is no display, so the failure can be logged and
  // turned into status 1.
  if (!gtk_init_check(nullptr, nullptr)) {
    core::log(kLog, "cannot open the display");
    return 1;
  }
  c.loop = g_main_loop_new(nullptr, FALSE);
  detail::init_web_context(c);

  // Plugins are set up before the first window is made. One that throws ends the run with 101,
  // while a window that fails below is only logged.
  for (auto& [name, plugin] : c.plugins) {
    try {
      plugin->setup(self);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error while building the application: plugin `%s` failed to initialise: %s\n",
                   name.c_str(), e.what());
      std::fflush(stderr);
      return 101;
    }
  }
  for (auto& config : c.ctx->windows) {
    if (!config.create) continue;
    try {
      c.make_window(config);
    } catch (const std::exception& e) {
      core::log(kLog, "window `{}` not made: {}", config.label, e.what());
    }
  }
  if (c.setup) {
    try {
      c.setup(self);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
      std::fflush(stderr);
      return 101;
    }
  }
  // Ready is sent just before the loop starts, so work that these hooks post to the main thread
  // waits until it runs.
  for (auto& hook : c.run_hooks) hook(self, RunEvent{RunEvent::Kind::Ready, 0});

  c.running = true;
  g_main_loop_run(c.loop);
  c.running = false;

  int status = c.exit_status.load();
  for (auto& hook : c.run_hooks) hook(self, RunEvent{RunEvent::Kind::Exit, status});

  c.shutting_down = true;
  std::vector<std::shared_ptr<detail::WindowCore>> left;
  {
    // The list is copied under the lock and walked without it, so `destroy_window` does not run
    // with `windows_mu` held.
    std::lock_guard lock(c.windows_mu);
    left = c.windows;
  }
  for (auto& w : left) detail::destroy_window(*w);
  // Lets GTK finish the work that destroying the windows left. The limit of 100 rounds keeps a
  // source that is always ready from blocking the exit.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  return status;
}

void App::exit(int status) const { core_->request_exit(status); }

const Context& App::context() const { return *core_->ctx; }

std::optional<Window> App::get_window(std::string_view label) const {
  auto w = core_->find_window(label);
  if (!w) return std::nullopt;
  return Window(std::move(w));
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(core_->windows_mu);
  std::vector<Window> out;
  for (auto& w : core_->windows)
    if (w->alive) out.emplace_back(w);
  return out;
}

// `config` can be captured by reference because `call_on_main` returns the lambda's result, so the
// lambda has run before this returns.
Window App::create_window(const WindowConfig& config) const {
  auto core = core_;
  return call_on_main([core, &config] { return Window(core->make_window(config)); });
}

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  emit_json_text({}, event, dump_json(payload));
}

// An empty label is what emit() passes for an event with no single target, so it is refused here;
// otherwise a missing label would turn into a broadcast.
void App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
  if (label.empty()) return;
  emit_json_text(label, event, dump_json(payload));
}

void App::emit_json_text(std::string_view label, std::string_view event, std::string payload_json) const {
  if (!is_valid_event_name(event)) {
    core::log(kLog, "event `{}` dropped: names are made of letters, digits, '-', '/', ':' and '_'", event);
    return;
  }
  core_->queue_event(std::string(label), std::string(event), std::move(payload_json));
}

void App::retain_events(std::string_view event, std::size_t max_events) const {
  core_->events.retain(std::string(event), max_events);
}

void App::release_events(std::string_view event) const { core_->events.release(event); }

void App::dispatch_menu_event(const std::string& menu_id) const {
  auto core = core_;
  // Captures the core and the id by value, since a posted call runs after this function has
  // returned.
  auto deliver = [core, menu_id] {
    App h(core);
    for (auto& hook : core->menu_hooks) hook(h, menu_id);
  };
  if (is_main_thread())
    deliver();
  else
    post_to_main(deliver);
}

std::filesystem::path App::data_dir() const { return core_->data_dir; }

std::optional<std::filesystem::path> App::resource_dir() const { return executable_dir(); }

bool App::automation() const { return core_->automation; }

const std::vector<std::string>& App::args() const { return core_->argv; }

// Gives nullptr for a name that no plugin has.
std::shared_ptr<Plugin> App::plugin(std::string_view name) const {
  auto it = core_->plugins.find(name);
  return it == core_->plugins.end() ? nullptr : it->second;
}

StateMap& App::states() const { return core_->states; }

bool Invocation::reject_not_found() const { return reject(fmt::format("Command {} not found", command)); }

// ---- Builder -------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<detail::AppCore>()) {
  // The built-in plugins go in first, so a later plugin() call with the same name replaces one of
  // them.
  for (auto p : {event_plugin(), window_plugin(), app_plugin()}) core_->plugins[std::string(p->name())] = p;
}

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  if (plugin) core_->plugins[std::string(plugin->name())] = std::move(plugin);
  return *this;
}

Builder& Builder::single_instance(SecondInstanceHook hook) {
  core_->second_instance = std::move(hook);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke = std::move(handler);
  return *this;
}

// Menu and run hooks add up and run in the order they were added; the setup, invoke and
// second-instance hooks keep just the last one given.
Builder& Builder::on_menu_event(MenuEventHook hook) {
  core_->menu_hooks.push_back(std::move(hook));
  return *this;
}

Builder& Builder::on_run_event(RunEventHook hook) {
  core_->run_hooks.push_back(std::move(hook));
  return *this;
}

Builder& Builder::args(std::vector<std::string> argv) {
  core_->argv = std::move(argv);
  args_given_ = true;
  return *this;
}

App Builder::build(Context context) {
  set_main_thread();
  // The App takes this core and the builder gets a new one, so later calls on the builder cannot
  // change an App already built.
  auto core = std::exchange(core_, std::make_shared<detail::AppCore>());
  core->ctx = std::make_shared<const Context>(std::move(context));
  if (!args_given_) core->argv = read_cmdline();
  // Starts at 1 because word 0 is the program's name; an empty list skips the loop.
  for (std::size_t i = 1; i < core->argv.size(); ++i)
    if (core->argv[i] == "--automation") core->automation = true;
  core->data_dir = app_data_dir(core->ctx->identity.identifier);
  return App(std::move(core));
}

// ---- inside ------------------------------------------------------------

namespace detail {

std::shared_ptr<WindowCore> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mu);
  for (auto& w : windows)
    if (w->alive && w->label == label) return w;  // a destroyed one waits for its removal
  return nullptr;
}

// The status is stored before the quit is posted, so run() finds it once the loop ends. The posted
// call holds the core, and does nothing if no loop was made.
void AppCore::request_exit(int status) {
  exit_status.store(status);
  exit_requested.store(true);
  auto self = shared_from_this();
  post_to_main([self] {
    if (self->loop) g_main_loop_quit(self->loop);
  });
}

void AppCore::queue_event(std::string target, std::string name, std::string payload_json) {
  if (events.push(std::move(target), std::move(name), std::move(payload_json))) schedule_flush();
}

void AppCore::schedule_flush() {
  auto self = shared_from_this();
  post_to_main([self] { self->flush_events(); }, MainPriority::Normal);
}

// Must run in this order: the text is made valid, handed to the view with its length, and only
// then given back to the hub for reuse. No callback is passed, so a script's result is not seen
// here.
void AppCore::evaluate_batch(WebKitWebView* view, EventHub::Batch& batch) {
  make_page_script_text(batch.script);  // a payload's text may hold bytes that are not UTF-8
  webkit_web_view_evaluate_javascript(view, batch.script.data(), static_cast<gssize>(batch.script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  events.recycle(std::move(batch.script));  // the view has its own copy now
}

// Hands each drained batch to its window. A batch whose window or view is gone is dropped, and one
// for a hidden window is held.
void AppCore::flush_events() {
  const auto now = HeldBatches::Clock::now();
  for (auto& batch : events.drain()) {
    auto w = find_window(batch.label);
    if (!w || !w->view) continue;
    if (!w->visible) {
      held.hold(std::move(batch), now);
      continue;
    }
    // Held batches go first so that the page sees events in order: if A was held while the window
    // was hidden and B comes once it is visible, A runs before B.
    for (auto& earlier : held.take(batch.label)) evaluate_batch(w->view, earlier);
    held.shown_busy(now);
    evaluate_batch(w->view, batch);
  }
  release_held();
}

// Delivers the held batches whose time has come, even to a window still hidden, then sets one
// timer for the next.
void AppCore::release_held() {
  for (auto& batch : held.take_due(HeldBatches::Clock::now())) {
    auto w = find_window(batch.label);
    if (w && w->view) evaluate_batch(w->view, batch);
  }
  auto due = held.due();
  if (!due || held_timer != 0) return;  // a timer that fires early looks again
  using std::chrono::milliseconds;
  // Rounded up so that the timer does not fire just before the due time: 250.4 ms left gives 251.
  // A time already past gives the minimum of 1 ms.
  const auto wait = std::chrono::ceil<milliseconds>(*due - HeldBatches::Clock::now());
  // The timer source owns this weak pointer and deletes it through its destroy function. Being
  // weak, it lets the core go while a timer waits.
  auto* weak = new std::weak_ptr<AppCore>(shared_from_this());
  held_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<milliseconds::rep>(wait.count(), 1)),
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) {
          // Cleared first, or release_held() would take this timer for one still waiting and set
          // no other.
          self->held_timer = 0;
          self->release_held();
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

// Delivers what was held as soon as the window is shown, without waiting for the timer, which may
// later find nothing due.
void AppCore::window_shown(const std::string& label) {
  auto w = find_window(label);
  if (!w || !w->view) return;
  for (auto& batch : held.take(label)) evaluate_batch(w->view, batch);
}

// Clears both places where events for a page can wait, the hub and the held batches.
void AppCore::forget_page(const std::string& label) {
  events.forget(label);
  held.forget(label);
}

// Decides from the page's address at the time of the call, the window's label and the command. A
// refusal, an unknown command or an exception rejects the call, so the page gets an answer in each
// of these cases.
void AppCore::route_call(const std::shared_ptr<WindowCore>& w, std::string command, nlohmann::json args,
                         std::optional<std::string> bytes, Resolver resolver) {
  bool local = is_local_page(w->current_uri());
  auto decision = ctx->capability.check_call(command, w->label, local);
  App app = handle();
  if (auto* refused = std::get_if<Refused>(&decision)) {
    resolver.reject(std::move(refused->message));
    return;
  }
  if (auto* to_plugin = std::get_if<PluginCall>(&decision)) {
    auto it = plugins.find(to_plugin->plugin);
    std::string not_found = fmt::format("Command {} not found", to_plugin->command);
    if (it == plugins.end()) {
      resolver.reject(std::move(not_found));
      return;
    }
    // The resolver is copied into the call, so it can still reject when `handle` returns false or
    // throws.
    PluginInvocation call{app, Window(w), to_plugin->command, std::move(args), std::move(to_plugin->grants),
                          resolver};
    try {
      if (!it->second->handle(call)) resolver.reject(std::move(not_found));
    } catch (const std::exception& e) {
      resolver.reject(e.what());
    }
    return;
  }
  auto& to_app = std::get<AppCall>(decision);
  if (!invoke) {
    resolver.reject(fmt::format("Command {} not found", to_app.name));
    return;
  }
  Invocation call{to_app.name, std::move(args), w->label, app, Window(w), resolver, std::move(bytes)};
  try {
    invoke(std::move(call));
  } catch (const std::exception& e) {
    resolver.reject(e.what());
  }
}

// Compares the parsed scheme and host whole, so a host such as "localhost.example" does not pass.
// An address that cannot be parsed is not local, and `g_strcmp0` copes with one that has no host.
bool is_local_page(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  bool local = g_strcmp0(g_uri_get_scheme(parsed), kScheme) == 0 && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  g_uri_unref(parsed);
  return local;
}

// Full addresses and "about:" pages stay as they are; others go under the application's own
// scheme. "index.html" and "/index.html" both end in "://localhost/index.html".
std::string page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.starts_with("about:")) return std::string(url);
  std::string out = fmt::format("{}://localhost", kScheme);
  if (!url.starts_with('/')) out += '/';
  out += url;
  return out;
}

}  // namespace detail

}  // namespace vorel
