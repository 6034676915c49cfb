// Built-in operations of the shell, grouped by plugin. A page calls them as
// "plugin:<name>|<command>"; the command channel checks the window
// capability first and hands accepted calls to the plugin on the main
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorel/app/app.hpp"

namespace vorel {

// One accepted call of a plugin command.
struct PluginInvocation {
  App app;
  Window window;             // the calling window
  std::string command;       // the command name, "open" for "plugin:dialog|open"
  nlohmann::json args;       // normally an object
  std::vector<Grant> grants; // the grants that admitted the call
  Resolver resolver;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once on the main thread before the windows are made.
  virtual void setup(App&) {}
  // Takes a call on the main thread and answers it, now or later, through
  // `call.resolver`. Returns false for a command the plugin does not have
  // (the call is then refused with "Command {command} not found"). An
  // exception rejects the call with its text.
  virtual bool handle(PluginInvocation& call) = 0;
  // Script run in every top-level page after the page interface; it may add
  // members to `window.__VOREL__`.
  virtual std::string page_script() const { return {}; }
};

// The built-in plugins. "event", "window" and "app" are always present; the
// directory dialog is added by the application.
std::shared_ptr<Plugin> event_plugin();
std::shared_ptr<Plugin> window_plugin();
std::shared_ptr<Plugin> app_plugin();
std::shared_ptr<Plugin> dialog_plugin();

// Reads a string argument (nothing when absent or not a string).
std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key);

}  // namespace vorel
