// The application object of the shell. A `Builder` collects the plugins and
// the application's hooks; `build` gives an `App`, and `App::run` hands the
// calling (main) thread to the GTK main loop until the application exits:
//
//   auto app = vorel::Builder()
//                  .plugin(vorel::dialog_plugin())
//                  .single_instance([](vorel::App app, auto argv, auto cwd) { ... })
//                  .invoke_handler([](vorel::Invocation call) { ... call.resolve(...); })
//                  .setup([](vorel::App& app) { app.manage(std::make_shared<MyState>()); })
//                  .on_run_event([](vorel::App& app, const vorel::RunEvent& e) { ... })
//                  .build(std::move(context));
//   return app.run();
//
// `App` is a handle: copies name the same application and may be kept and
// used from any thread (commands, tasks on the runtime).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/rt/runtime.hpp"
#include "vorel/app/main_thread.hpp"
#include "vorel/app/resolver.hpp"
#include "vorel/app/state_map.hpp"
#include "vorel/context.hpp"
#include "vorel/window/window.hpp"

namespace vorel {

// The version of this shell, as the application reports it.
inline constexpr const char* kVersion = "2.11.5";

class App;
class Plugin;
struct Invocation;

namespace detail {
struct AppCore;
}

struct RunEvent {
  enum class Kind {
    Ready,  // windows made and the setup hook done; the loop starts next
    Exit,   // the loop has ended; windows still exist until the hooks return
  };
  Kind kind = Kind::Ready;
  int exit_code = 0;
};

using SetupHook = std::function<void(App&)>;
using InvokeHandler = std::function<void(Invocation)>;
using RunEventHook = std::function<void(App&, const RunEvent&)>;
using MenuEventHook = std::function<void(App&, const std::string& menu_id)>;
using SecondInstanceHook = std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Runs the application on the calling thread (the main thread) and returns
  // its exit status. With a single-instance hook and another instance
  // already running, hands it this process's arguments and working directory
  // and returns 0 at once. A setup hook that throws ends the run with
  // "Failed to setup app: {}" on standard error and status 101; so does a
  // plugin whose setup throws, with its own message. Without a display the
  // run ends at once with status 1.
  //
  // Order: the web processes' rendering (gpu_rendering.hpp), single-instance
  // claim, GTK, web context, plugin setup, the
  // context's windows in list order, the setup hook, RunEvent::Ready, the
  // main loop; after the loop: RunEvent::Exit (windows still exist; a hook
  // may block here on the runtime, but runtime work must then not wait for
  // the main thread), then the windows are destroyed.
  int run();

  // Ends the main loop; `run` then returns `status`. Any thread.
  void exit(int status) const;

  const Context& context() const;
  core::rt::Runtime& runtime() const { return core::rt::Runtime::shared(); }

  // Main-thread work from any thread, see main_thread.hpp.
  void run_on_main(std::function<void()> fn) const { post_to_main(std::move(fn)); }
  template <typename F>
  auto run_on_main_wait(F fn) const {
    return call_on_main(std::move(fn));
  }

  // Windows. `get_window` and `windows` may be called from any thread;
  // `create_window` runs on the main thread (waiting for it from others) and
  // throws when the label is taken.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;
  Window create_window(const WindowConfig& config) const;

  // Sends a named event to every page that listens to it (`emit`) or to the
  // page of one window (`emit_to`). Any thread; never blocks. Events reach
  // each page in the order emitted. An invalid name is logged and dropped.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  template <typename BasicJson>
    requires(nlohmann::detail::is_basic_json<BasicJson>::value && !std::is_same_v<BasicJson, nlohmann::json>)
  void emit(std::string_view event, const BasicJson& payload) const {
    emit_json_text({}, event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;
  // The same with a payload already serialised to JSON text.
  void emit_json_text(std::string_view label, std::string_view event, std::string payload_json) const;

  // Keeps the latest `max_events` events named `event` that go to every
  // window, so that a page that starts listening to it late still gets them,
  // once and in order, before anything newer (see bridge/event_hub.hpp);
  // `release_events` forgets them. Any thread.
  void retain_events(std::string_view event, std::size_t max_events) const;
  void release_events(std::string_view event) const;

  // Managed state, by type, from any thread.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return states().manage<T>(std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return states().try_get<T>();
  }

  // Hands a menu event to every menu hook (the tray calls this).
  void dispatch_menu_event(const std::string& menu_id) const;

  // The application's data directory: $XDG_DATA_HOME/<identifier>, or
  // ~/.local/share/<identifier>. The web views keep their storage there.
  std::filesystem::path data_dir() const;
  // The directory of the running executable, where resources are installed.
  std::optional<std::filesystem::path> resource_dir() const;
  // Whether this run is driven by WebDriver (`--automation`).
  bool automation() const;
  // The program's arguments, the program name first.
  const std::vector<std::string>& args() const;

  std::shared_ptr<Plugin> plugin(std::string_view name) const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  StateMap& states() const;
  std::shared_ptr<detail::AppCore> core_;
};

// One call of an application command from a page, delivered on the main
// thread. Answer it exactly once, from any thread, through `resolve` or
// `reject` (copies share the answer); a call dropped unanswered is rejected
// with "Command {name} ended without an answer".
struct Invocation {
  std::string command;
  nlohmann::json args;       // what the page passed, normally an object
  std::string window_label;  // the calling window
  App app;
  Window window;
  Resolver resolver;
  // The raw byte body the page passed instead of JSON arguments (a
  // Uint8Array or ArrayBuffer); `args` is then null.
  std::optional<std::string> bytes = {};

  bool resolve(const nlohmann::json& value) const { return resolver.resolve(value); }
  template <typename BasicJson>
    requires nlohmann::detail::is_basic_json<BasicJson>::value
  bool resolve(const BasicJson& value) const {
    return resolver.resolve(value);
  }
  bool reject(std::string message) const { return resolver.reject(std::move(message)); }
  // Rejects with "Command {name} not found" (a command the application does not know).
  bool reject_not_found() const;
};

class Builder {
 public:
  Builder();

  // Adds a plugin; calls "plugin:<name>|..." go to it. A plugin named like a
  // built-in one ("event", "window", "app") replaces it.
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  // Makes the application single-instance over the session bus under its
  // identifier; `hook` runs on the main thread of the first instance with the
  // arguments and working directory of every later launch.
  Builder& single_instance(SecondInstanceHook hook);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_menu_event(MenuEventHook hook);
  Builder& on_run_event(RunEventHook hook);
  // The program's arguments (program name first); read from
  // /proc/self/cmdline when not given. "--automation" among them turns
  // WebDriver automation on.
  Builder& args(std::vector<std::string> argv);

  // Makes the application; call on the main thread (it becomes the main
  // thread).
  App build(Context context);

 private:
  std::shared_ptr<detail::AppCore> core_;
  bool args_given_ = false;
};

}  // namespace vorel
