// Inside a window: the GTK and WebKit objects (main thread only) and the
// state other threads read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "vorel/window/window.hpp"

namespace vorel::detail {

struct AppCore;

struct WindowCore : std::enable_shared_from_this<WindowCore> {
  std::string label;
  std::weak_ptr<AppCore> app;

  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<WindowEventHook> hooks;
  // The press on the page that may start a window move, until its release.
  bool press_down = false;
  guint press_button = 0;
  double press_x_root = 0, press_y_root = 0;
  guint32 press_time = 0;

  // Last known state, for other threads.
  std::atomic<bool> alive{true};
  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};
  std::atomic<bool> maximized{false};
  std::atomic<bool> minimized{false};
  std::atomic<bool> resizable{true};
  std::atomic<double> zoom{1.0};
  mutable std::mutex mu;
  std::string title;  // guarded by mu
  std::string uri;    // guarded by mu

  std::string current_uri() const {
    std::lock_guard lock(mu);
    return uri;
  }
};

// Runs `fn` on the window's main-thread objects: at once on the main thread,
// queued otherwise; skipped when the window is gone by then.
void with_window(const std::shared_ptr<WindowCore>& w, std::function<void(WindowCore&)> fn);

// Main thread: the close request (hooks may refuse), then destruction.
void request_close(const std::shared_ptr<WindowCore>& w);
void destroy_window(WindowCore& w);

}  // namespace vorel::detail
