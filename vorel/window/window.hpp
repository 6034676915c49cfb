// A native window holding one web view, known by its label. `Window` is a
// cheap handle: copies name the same window, and every operation on a window
// that is gone does nothing.
//
// Operations may be called from any thread: on the main thread they happen at
// once, from other threads they are queued to it in call order. Queries
// answer exactly on the main thread and with the last state the main thread
// saw elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vorel/context.hpp"

namespace vorel {

namespace detail {
struct WindowCore;
}

struct WindowEvent;
using WindowEventHook = std::function<void(const WindowEvent&)>;

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  const std::string& label() const;
  // False once the window is destroyed (and for an empty handle).
  bool is_alive() const;

  void show() const;
  void hide() const;
  void minimize() const;
  void unminimize() const;
  void maximize() const;
  void unmaximize() const;
  void toggle_maximize() const;
  // Raises the window and gives it the keyboard focus.
  void set_focus() const;
  void set_title(std::string title) const;
  void set_decorations(bool decorated) const;
  void set_resizable(bool resizable) const;
  // 8-bit RGBA pixels; an icon whose pixel count does not match its size is ignored.
  void set_icon(Icon icon) const;
  // The web view's zoom level (1.0 = 100 %), applied to the whole page, frames included.
  void set_zoom(double factor) const;
  // Opens the web inspector of the page.
  void open_devtools() const;
  // Evaluates `script` in the page (top frame); the result is dropped.
  void eval(std::string script) const;
  // Loads another page: a path of the asset table, or a full URL.
  void navigate(std::string url) const;
  // Moves the window with the pointer while the button that was pressed on
  // the page is still down (the pages' drag regions).
  void start_dragging() const;
  // Asks to close: the window's event hooks may refuse; otherwise it is
  // destroyed.
  void close() const;
  // Destroys the window without asking.
  void destroy() const;

  bool is_visible() const;
  bool is_focused() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_resizable() const;
  std::string title() const;
  double zoom() const;
  // The address of the page shown now.
  std::string url() const;

  // Adds a hook for this window's events, called on the main thread in the
  // order added.
  void on_event(WindowEventHook hook) const;

  const std::shared_ptr<detail::WindowCore>& core() const { return core_; }
  friend bool operator==(const Window& a, const Window& b) { return a.core_ == b.core_; }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,  // by the window manager, the page's close button or close()
    Focused,         // keyboard focus gained (`focused`) or lost
    Destroyed,       // the window is gone
  };
  Kind kind = Kind::CloseRequested;
  bool focused = false;
  Window window;  // the window it is about

  // Refuses a close request; the window stays (hide it if that is wanted).
  void prevent_close() const;
  bool close_prevented() const;

  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

}  // namespace vorel
