/*
 * Turns a device path into window settings and brings up the one window that belongs to it. The
 * label computed from the path is the key for the look-up, the creation and the destroyed
 * callback, and no table of windows is kept here. open_monitor_window hands look-up and creation
 * to the shell's exclusive as one closure; the application's shell runs that closure on the GUI
 * thread while the caller waits.
 */
#include "devices/serial/monitor_window.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "foundation/commands/args.hpp"
#include "core/devices/serial/window_label.hpp"

namespace app::serial {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

class AppWindowShell : public WindowShell {
 public:
  explicit AppWindowShell(vorel::App app) : app_(std::move(app)) {}

  void exclusive(std::function<void()> step) override { app_.run_on_main_wait(std::move(step)); }

  bool show_and_focus(const std::string& label) override {
    auto window = app_.get_window(label);
    if (!window) return false;
    try {
      window->show();
      window->set_focus();
    } catch (const std::exception&) {
      // Not reported: the window exists, which is what the caller asked.
    }
    return true;
  }

  void create(const vorel::WindowConfig& config, std::function<void()> on_destroyed) override {
    auto window = app_.create_window(config);
    window.on_event([on_destroyed = std::move(on_destroyed)](const vorel::WindowEvent& event) {
      if (event.kind == vorel::WindowEvent::Kind::Destroyed) on_destroyed();
    });
  }

 private:
  vorel::App app_;
};

}  // namespace

std::string display_name(std::string_view path) {
  // The longer prefix is tested first because such a path also starts with "/dev/": the other way
  // round "/dev/tty.usbserial-10" would show as "tty.usbserial-10".
  if (path.starts_with("/dev/tty.")) return std::string(path.substr(9));
  if (path.starts_with("/dev/")) return std::string(path.substr(5));
  return std::string(path);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Read as unsigned: where char is signed, a byte such as 0xC3 would be negative and c >> 4 would
  // index before kHex.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: "/" is 0x2F, so digits 2 and 15 give "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

vorel::WindowConfig monitor_window_config(std::string_view path) {
  vorel::WindowConfig config;
  config.label = core::serial::window_label(path);
  config.url = "serial-monitor.html?path=" + percent_encode(path);
  config.title = fmt::format("Serial Monitor \u2014 {}", display_name(path));
  config.width = 820;
  config.height = 520;
  config.min_width = 420;
  config.min_height = 240;
  return config;
}

std::shared_ptr<WindowShell> app_window_shell(vorel::App app) { return std::make_shared<AppWindowShell>(std::move(app)); }

bool open_monitor_window(WindowShell& shell, const std::string& path,
                         std::function<void(const std::string& label)> on_destroyed) {
  auto config = monitor_window_config(path);
  bool created = false;
  // The look-up and the creation are one step on the GUI thread, so two
  // requests for one path cannot both find no window and both make one.
  auto step = [&] {
    // Leaving here keeps `created` false, which is how the caller learns that the window was there
    // already.
    if (shell.show_and_focus(config.label)) return;
    auto label = config.label;
    try {
      // The callback runs long after this call has returned, so it holds copies. `step` itself may
      // capture by reference, since exclusive waits for it.
      shell.create(config, [on_destroyed, label] {
        if (on_destroyed) on_destroyed(label);
      });
    } catch (const std::exception& e) {
      // Converted inside the step, so that exclusive rethrows a CommandError to the caller.
      throw commands::CommandError(fmt::format("create monitor window: {}", e.what()));
    }
    created = true;
  };
  shell.exclusive(step);
  return created;
}

}  // namespace app::serial
