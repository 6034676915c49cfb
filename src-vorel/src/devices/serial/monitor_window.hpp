// The pop-out serial monitor windows: one window per device path, labelled
// with core::serial::window_label (so the window capability's
// "serial-monitor::*" grant covers it) and showing serial-monitor.html for
// the path. Opening a path whose window exists shows and focuses that window
// instead of making a second one.
//
//   open_monitor_window(*shell, "/dev/ttyUSB0", on_destroyed);
//     // label "serial-monitor::_dev_ttyUSB0", page "serial-monitor.html?path=%2Fdev%2FttyUSB0",
//     // title "Serial Monitor — ttyUSB0", 820 × 520, at least 420 × 240
//
// The window operations go through a WindowShell: the application's windows
// in the program, a stand-in in tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorel/app/app.hpp"
#include "vorel/context.hpp"

namespace app::serial {

// The name a device path shows as: without a leading "/dev/tty." (9 bytes)
// or else "/dev/" (5 bytes); other paths unchanged. "/dev/tty.usbserial-10"
// gives "usbserial-10", "/dev/ttyUSB0" gives "ttyUSB0".
std::string display_name(std::string_view path);

// Every byte but an ASCII letter or digit, "-", ".", "_" and "~" as "%XX"
// (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// The window for `path`: label, page URL, title and sizes.
vorel::WindowConfig monitor_window_config(std::string_view path);

// The window operations the pop-outs use.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Runs `step` so that no other window operation interleaves with it (on
  // the GUI thread) and waits for it; rethrows what it throws.
  virtual void exclusive(std::function<void()> step) = 0;
  // Shows and focuses the window labelled `label`; false when there is none.
  // Inside `exclusive` only.
  virtual bool show_and_focus(const std::string& label) = 0;
  // Makes a window; `on_destroyed` runs once when it is gone. Throws with
  // the shell's text. Inside `exclusive` only.
  virtual void create(const vorel::WindowConfig& config, std::function<void()> on_destroyed) = 0;
};

// The application's own windows. Any thread but one the GUI thread waits for.
std::shared_ptr<WindowShell> app_window_shell(vorel::App app);

// Shows and focuses the window of `path`, or creates it, `on_destroyed`
// then running with its label when it is gone. True when it was created.
// Fails with commands::CommandError "create monitor window: {}" (the
// shell's text); a failed show or focus is not reported. Opens no monitor.
bool open_monitor_window(WindowShell& shell, const std::string& path,
                         std::function<void(const std::string& label)> on_destroyed);

}  // namespace app::serial
