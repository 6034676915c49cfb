#include <initializer_list>
#include <string_view>

#include "foundation/context/context.hpp"

namespace app::context {

namespace {

using Commands = std::initializer_list<std::string_view>;

constexpr std::uint64_t kSidecarScope = 1;

// The windows every grant covers: the two configured ones and each pop-out
// serial monitor ("serial-monitor::" + a name made from the device path).
const std::vector<std::string>& granted_windows() {
  static const std::vector<std::string> windows{"chat", "main", "serial-monitor::*"};
  return windows;
}

void grant(vorel::Capability& cap, std::string_view plugin, Commands commands,
           std::optional<std::uint64_t> scope = std::nullopt) {
  for (std::string_view command : commands) {
    std::string key = "plugin:";
    key.append(plugin).append("|").append(command);
    cap.grants[key].push_back(vorel::Grant{granted_windows(), scope});
  }
}

}  // namespace

vorel::Capability window_capability() {
  vorel::Capability cap;

  // The standard grants of the shell's own plugins, in the order they are
  // granted; for event, image, menu, path, resources and tray that is every
  // command they offer.
  grant(cap, "app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
         "vorel_version", "version"});
  grant(cap, "event", {"emit", "emit_to", "listen", "unlisten"});
  grant(cap, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  grant(cap, "menu",
        {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
         "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
         "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
         "set_text", "text"});
  grant(cap, "path",
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  grant(cap, "resources", {"close"});
  grant(cap, "tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
         "set_visible"});
  grant(cap, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  grant(cap, "window",
        {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
         "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
         "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
         "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
         "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"});

  // What the pages' title bars need beyond that; is_visible and
  // internal_toggle_maximize are granted a second time, which changes nothing.
  grant(cap, "window",
        {"close", "hide", "minimize", "set_focus", "show", "start_dragging", "toggle_maximize", "is_visible",
         "internal_toggle_maximize"});

  // The directory pickers.
  grant(cap, "dialog", {"open"});

  // Process operations, and running the product CLI sidecar with any
  // arguments.
  grant(cap, "shell", {"execute", "kill", "spawn", "stdin_write"});
  grant(cap, "shell", {"execute"}, kSidecarScope);
  cap.scopes[kSidecarScope] = vorel::Scope{
      {nlohmann::json{{"args", true}, {"name", "binaries/lunaric"}, {"sidecar", true}}},
      {},
  };

  grant(cap, "updater", {"check", "download", "download_and_install", "install"});

  cap.own_commands_checked = false;
  return cap;
}

}  // namespace app::context
