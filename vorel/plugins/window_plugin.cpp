// "window": what a page does to its own window (title bar buttons, drag
// regions) and asks about it.
#include <fmt/format.h>

#include "vorel/app/main_thread.hpp"
#include "vorel/plugins/plugin.hpp"

namespace vorel {

namespace {

class WindowPlugin : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  bool handle(PluginInvocation& call) override {
    // The window named by `label`, else the caller's own.
    Window w = call.window;
    if (auto label = string_arg(call.args, "label"); label && *label != w.label()) {
      auto found = call.app.get_window(*label);
      if (!found) {
        call.resolver.reject(fmt::format("window `{}` not found", *label));
        return true;
      }
      w = *found;
    }
    const auto& c = call.command;
    auto& r = call.resolver;
    if (c == "close") {
      // After the answer: the page may be gone once the close is granted.
      r.resolve(nullptr);
      post_to_main([w] { w.close(); });
    } else if (c == "minimize") {
      w.minimize();
      r.resolve(nullptr);
    } else if (c == "unminimize") {
      w.unminimize();
      r.resolve(nullptr);
    } else if (c == "maximize") {
      w.maximize();
      r.resolve(nullptr);
    } else if (c == "unmaximize") {
      w.unmaximize();
      r.resolve(nullptr);
    } else if (c == "toggle_maximize") {
      w.toggle_maximize();
      r.resolve(nullptr);
    } else if (c == "internal_toggle_maximize") {
      // The drag regions' double click: only for windows the user may resize.
      if (w.is_resizable()) w.toggle_maximize();
      r.resolve(nullptr);
    } else if (c == "start_dragging") {
      w.start_dragging();
      r.resolve(nullptr);
    } else if (c == "show") {
      w.show();
      r.resolve(nullptr);
    } else if (c == "hide") {
      w.hide();
      r.resolve(nullptr);
    } else if (c == "set_focus") {
      w.set_focus();
      r.resolve(nullptr);
    } else if (c == "is_visible") {
      r.resolve(w.is_visible());
    } else if (c == "is_focused") {
      r.resolve(w.is_focused());
    } else if (c == "is_maximized") {
      r.resolve(w.is_maximized());
    } else if (c == "is_minimized") {
      r.resolve(w.is_minimized());
    } else if (c == "title") {
      r.resolve(w.title());
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<Plugin> window_plugin() { return std::make_shared<WindowPlugin>(); }

}  // namespace vorel
