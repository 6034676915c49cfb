/*
 * Builds a GTK window around a WebKit view for each WindowConfig and lets any thread steer it
 * through a Window handle. Setters pass a closure to with_window, which runs it at once on the
 * main thread and posts it there otherwise; getters ask GTK on the main thread and read the flags
 * kept in WindowCore elsewhere. GTK signals keep those flags current and become WindowEvents for
 * the hooks. Closing goes from request_close through the hooks to destroy_window, then
 * on_destroyed, and last forget_window, which asks the application to exit once no window is left.
 */
#include "vorel/window/window.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "vorel/app/app_core.hpp"
#include "vorel/app/main_thread.hpp"
#include "vorel/bridge/page_text.hpp"

namespace vorel {

// ---- WindowEvent ---------------------------------------------------------

void WindowEvent::prevent_close() const {
  // The flag sits behind a pointer, so a hook that is handed a const event can still set it. An
  // event without a flag ignores the call.
  if (prevented_) *prevented_ = true;
}

bool WindowEvent::close_prevented() const { return prevented_ && *prevented_; }

namespace detail {

namespace {

// Runs the hooks in the order they were added, on the calling thread, so a caller can read the
// hooks' verdict from the event as soon as this returns. A hook that throws a std::exception is
// logged and the next one still runs.
void emit_window_event(WindowCore& w, WindowEvent& ev) {
  ev.window = Window(w.shared_from_this());
  auto hooks = w.hooks;  // a hook may add hooks
  for (auto& hook : hooks) {
    try {
      hook(ev);
    } catch (const std::exception& e) {
      core::log("vorel", "window `{}` event hook failed: {}", w.label, e.what());
    }
  }
}

GdkPixbuf* pixbuf_from(const Icon& icon) {
  // Widening the width first makes the whole product a size_t. A 32 by 32 icon must bring exactly
  // 32 * 32 * 4 = 4096 bytes; any other amount gives null, since the pixbuf would read rows by
  // that size.
  std::size_t expected = std::size_t(icon.width) * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height),
                                            int(icon.width * 4));
  // The pixbuf holds its own reference to the bytes, which g_bytes_new copied out of the icon, so
  // the result does not depend on the icon's lifetime. The caller owns the returned pixbuf.
  g_bytes_unref(bytes);
  return pb;
}

void apply_icon(WindowCore& w, const Icon& icon) {
  GdkPixbuf* pb = pixbuf_from(icon);
  // An empty or mis-sized icon leaves the window's present icon as it is.
  if (!pb) return;
  gtk_window_set_icon(w.window, pb);
  g_object_unref(pb);
}

// ---- signal handlers (main thread) ----

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  request_close(w->shared_from_this());
  return TRUE;  // destruction, when allowed, is ours
}

void on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  bool active = gtk_window_is_active(w->window);
  // The exchange stores the new state and yields the old one, so a notification that changes
  // nothing emits no event.
  if (w->focused.exchange(active) == active) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Focused;
  ev.focused = active;
  emit_window_event(*w, ev);
}

gboolean on_state_event(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  // These flags follow what the window manager reports, not what was asked for.
  // Window::is_minimized reads nothing else, so it can lag a moment behind minimize().
  w->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_shown(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  w->visible = true;
  if (auto app = w->app.lock()) app->window_shown(w->label);
}
void on_hidden(GtkWidget*, gpointer data) { static_cast<WindowCore*>(data)->visible = false; }

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  auto app = w->app.lock();
  // A WebDriver session closing its windows, or window.close() in a driven
  // run: no questions asked.
  if (app && app->automation)
    destroy_window(*w);
  else
    request_close(w->shared_from_this());
}

// Keeps a copy of the address under the lock, since the view itself is only asked on the main
// thread. A view without an address is stored as an empty string.
void remember_uri(WindowCore& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  std::lock_guard lock(w.mu);
  w.uri = uri ? uri : "";
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  // Until the commit the old document is still in place, so its listeners must not be dropped any
  // earlier.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  remember_uri(*w);
  // A new document: the old page's listeners are gone with it.
  if (auto app = w->app.lock()) app->forget_page(w->label);
}

void on_uri_changed(GObject*, GParamSpec*, gpointer data) { remember_uri(*static_cast<WindowCore*>(data)); }

// Remembers the press because Window::start_dragging is called later, when this event is gone, and
// has to hand its button, position and time to GTK. Double and triple click events are skipped,
// and FALSE lets the page receive the click too.
gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  if (ev->type == GDK_BUTTON_PRESS) {
    w->press_down = true;
    w->press_button = ev->button;
    w->press_x_root = ev->x_root;
    w->press_y_root = ev->y_root;
    w->press_time = ev->time;
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<WindowCore*>(data)->press_down = false;
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  core::log("vorel", "the web process of window `{}` ended ({}); reloading", w->label,
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  webkit_web_view_reload(view);
}

void on_destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowCore*>(data);
  // Cleared before anything else, so closures already queued by with_window find a dead window and
  // do nothing.
  w->alive = false;
  w->visible = false;
  w->focused = false;
  // The handlers carry a bare WindowCore pointer. They are disconnected while the pointers are
  // still set, so none can fire later with a core that is gone.
  if (w->view) g_signal_handlers_disconnect_by_data(w->view, w);
  if (w->content) {
    g_signal_handlers_disconnect_by_data(w->content, w);
    // Gives back the reference that make_window got when it created the content manager.
    g_object_unref(w->content);
  }
  g_signal_handlers_disconnect_by_data(w->window, w);
  w->content = nullptr;
  w->view = nullptr;
  w->window = nullptr;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  // Hooks see Destroyed only after the widgets are cleared, so the handle in the event is no
  // longer alive and its setters do nothing.
  emit_window_event(*w, ev);
  auto app = w->app.lock();
  if (!app) return;
  app->forget_page(w->label);
  auto self = w->shared_from_this();
  // The closure holds its own reference to the core, so the core survives forget_window erasing
  // the list's reference to it.
  post_to_main([app, self] { app->forget_window(*self); });
}

}  // namespace

// Runs fn on the main thread with a window that still exists, or drops it silently. Callers get no
// sign of which happened, and off the main thread they must not count on fn having run when this
// returns.
void with_window(const std::shared_ptr<WindowCore>& w, std::function<void(WindowCore&)> fn) {
  if (!w) return;
  if (is_main_thread()) {
    if (w->alive && w->window) fn(*w);
    return;
  }
  post_to_main([w, fn = std::move(fn)] {
    // Tested when the closure runs, not when it is posted, because the window may be destroyed in
    // between.
    if (w->alive && w->window) fn(*w);
  });
}

// Needs the main thread, since it reads the widget pointer and runs the hooks directly. One hook
// calling prevent_close is enough to keep the window; with no hooks it is destroyed.
void request_close(const std::shared_ptr<WindowCore>& w) {
  if (!w->alive || !w->window) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  emit_window_event(*w, ev);
  if (!ev.close_prevented()) destroy_window(*w);
}

void destroy_window(WindowCore& w) {
  // Destroying runs on_destroyed, which nulls the pointer, so a second call does nothing. This
  // also covers a hook that destroyed the window during CloseRequested.
  if (w.window) gtk_widget_destroy(GTK_WIDGET(w.window));
}

std::shared_ptr<WindowCore> AppCore::make_window(const WindowConfig& config) {
  // The checks with a message of their own come before the first GTK object is made, so a refusal
  // leaves nothing to undo.
  if (config.label.empty()) throw std::runtime_error("a window needs a label");
  if (find_window(config.label))
    throw std::runtime_error(fmt::format("a window labelled `{}` already exists", config.label));
  if (!web_context) throw std::runtime_error("windows can only be made once the application runs");

  auto w = std::make_shared<WindowCore>();
  w->label = config.label;
  // A weak reference, because the application's list owns the cores and a strong one back would
  // form a cycle.
  w->app = weak_from_this();
  w->title = config.title;
  w->resizable = config.resizable;

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, config.title.c_str());
  gtk_window_set_default_size(w->window, int(std::lround(config.width)), int(std::lround(config.height)));
  GdkGeometry geometry{};
  int hints = 0;
  // One given side is enough to set the hint, and the other falls back to 0: a minimum width of
  // 640 alone gives 640 by 0.
  if (config.min_width || config.min_height) {
    geometry.min_width = int(std::lround(config.min_width.value_or(0)));
    geometry.min_height = int(std::lround(config.min_height.value_or(0)));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    // Here a missing side needs a large value, as 0 would be a real limit. A maximum width of 800
    // alone gives 800 by 32767.
    geometry.max_width = config.max_width ? int(std::lround(*config.max_width)) : G_MAXSHORT;
    geometry.max_height = config.max_height ? int(std::lround(*config.max_height)) : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GdkWindowHints(hints));
  gtk_window_set_resizable(w->window, config.resizable);
  gtk_window_set_decorated(w->window, config.decorations);
  gtk_window_set_focus_on_map(w->window, config.focus);
  apply_icon(*w, ctx->default_window_icon);

  w->content = webkit_user_content_manager_new();
  // Comes after the content manager exists and before the view is built, because a view's content
  // manager can only be set at construction.
  attach_bridge(w);

  WebKitSettings* settings = webkit_settings_new();
  if (std::getenv("VOREL_CONSOLE_TO_STDOUT")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // A related view runs in its relative's web process (and on its web
  // context, which is ours too); its own content manager and settings stay.
  // It is controlled by automation when its relative is: WebKit refuses the
  // property beside "related-view", and given anyway it leaves the session
  // unable to take screenshots.
  WebKitWebView* related = nullptr;
  if (!config.share_web_process_with.empty()) {
    auto other = find_window(config.share_web_process_with);
    // A window being destroyed has a null view but stays in the list until its posted
    // forget_window runs, hence the second test.
    if (other && other->view)
      related = other->view;
    else
      core::log("vorel", "window `{}`: no window `{}` to share a web process with; it gets its own", config.label,
                config.share_web_process_with);
  }
  if (related)
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           w->content, "settings", settings, nullptr));
  else
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                           w->content, "settings", settings, "is-controlled-by-automation",
                                           gboolean(automation), nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  auto* raw = w.get();
  // Everything is connected before the load and the first show, so the handlers see the first
  // commit and the first "show".
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroyed), raw);
  g_signal_connect(w->window, "notify::is-active", G_CALLBACK(on_active_changed), raw);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_state_event), raw);
  g_signal_connect(w->window, "show", G_CALLBACK(on_shown), raw);
  g_signal_connect(w->window, "hide", G_CALLBACK(on_hidden), raw);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), raw);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), raw);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), raw);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);

  {
    std::lock_guard lock(windows_mu);
    // This reference keeps the core alive once the caller drops its own; the signal handlers rely
    // on it.
    windows.push_back(w);
  }
  webkit_web_view_load_uri(w->view, page_url(config.url).c_str());
  // The view is shown even in a hidden window, because Window::show later shows only the toplevel.
  gtk_widget_show(GTK_WIDGET(w->view));
  if (config.visible) gtk_widget_show(GTK_WIDGET(w->window));
  return w;
}

void AppCore::forget_window(WindowCore& w) {
  bool none_left = false;
  {
    std::lock_guard lock(windows_mu);
    std::erase_if(windows, [&](const std::shared_ptr<WindowCore>& p) { return p.get() == &w; });
    // Read under the same lock as the removal, while the exit request waits until the lock is
    // released. A hidden window is still in the list and so keeps the application running.
    none_left = windows.empty();
  }
  if (none_left && running && !shutting_down) request_exit(exit_status.load());
}

}  // namespace detail

// ---- Window --------------------------------------------------------------

using detail::WindowCore;
using detail::with_window;

namespace {
// label() returns a reference, so an empty handle needs a string that outlives the call.
const std::string kNoLabel;
}

const std::string& Window::label() const { return core_ ? core_->label : kNoLabel; }

bool Window::is_alive() const { return core_ && core_->alive; }

void Window::show() const {
  // Set at once, so another thread that asks is_visible() right after show() gets true even if the
  // posted closure has not run yet. hide() does the same with false.
  if (core_) core_->visible = true;
  with_window(core_, [](WindowCore& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

void Window::hide() const {
  if (core_) core_->visible = false;
  with_window(core_, [](WindowCore& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

void Window::minimize() const {
  with_window(core_, [](WindowCore& w) { gtk_window_iconify(w.window); });
}

void Window::unminimize() const {
  with_window(core_, [](WindowCore& w) { gtk_window_deiconify(w.window); });
}

void Window::maximize() const {
  with_window(core_, [](WindowCore& w) { gtk_window_maximize(w.window); });
}

void Window::unmaximize() const {
  with_window(core_, [](WindowCore& w) { gtk_window_unmaximize(w.window); });
}

void Window::toggle_maximize() const {
  with_window(core_, [](WindowCore& w) {
    // The state is read when the closure runs on the main thread, not when the toggle was
    // requested.
    if (gtk_window_is_maximized(w.window))
      gtk_window_unmaximize(w.window);
    else
      gtk_window_maximize(w.window);
  });
}

void Window::set_focus() const {
  // Presenting also shows a hidden window and restores a minimized one.
  with_window(core_, [](WindowCore& w) { gtk_window_present_with_time(w.window, GDK_CURRENT_TIME); });
}

void Window::set_title(std::string title) const {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mu);
    // Copied here for readers on other threads, and only then moved into the closure. The lock
    // ends before with_window, which may call GTK right away.
    core_->title = title;
  }
  with_window(core_, [title = std::move(title)](WindowCore& w) { gtk_window_set_title(w.window, title.c_str()); });
}

void Window::set_decorations(bool decorated) const {
  with_window(core_, [decorated](WindowCore& w) { gtk_window_set_decorated(w.window, decorated); });
}

void Window::set_resizable(bool resizable) const {
  if (core_) core_->resizable = resizable;
  with_window(core_, [resizable](WindowCore& w) { gtk_window_set_resizable(w.window, resizable); });
}

void Window::set_icon(Icon icon) const {
  with_window(core_, [icon = std::move(icon)](WindowCore& w) { detail::apply_icon(w, icon); });
}

void Window::set_zoom(double factor) const {
  if (core_) core_->zoom = factor;
  with_window(core_, [factor](WindowCore& w) { webkit_web_view_set_zoom_level(w.view, factor); });
}

void Window::open_devtools() const {
  with_window(core_, [](WindowCore& w) {
    // The inspector is only available with developer extras on, so they are enabled first.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view), TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
  });
}

void Window::eval(std::string script) const {
  with_window(core_, [script = page_script_text(script)](WindowCore& w) {
    // The length is passed explicitly, so the script need not end at a zero byte. With no callback
    // given, the script's result and its errors are not reported back.
    webkit_web_view_evaluate_javascript(w.view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void Window::navigate(std::string url) const {
  with_window(core_, [url = std::move(url)](WindowCore& w) {
    webkit_web_view_load_uri(w.view, detail::page_url(url).c_str());
  });
}

void Window::start_dragging() const {
  with_window(core_, [](WindowCore& w) {
    // Only while the press that asked for it is still down: a move begun
    // after the release would follow the pointer until the next click.
    if (!w.press_down) return;
    gtk_window_begin_move_drag(w.window, int(w.press_button), int(w.press_x_root), int(w.press_y_root),
                               w.press_time);
    // The window manager takes over the pointer during the move, so the view may never see the
    // release. Clearing the flag here also makes a second request for the same press do nothing.
    w.press_down = false;
  });
}

void Window::close() const {
  if (!core_) return;
  auto core = core_;
  // Goes through the hooks, which may refuse; destroy() skips them. The core is captured rather
  // than this, since the handle may be gone when the closure runs.
  with_window(core_, [core](WindowCore&) { detail::request_close(core); });
}

void Window::destroy() const {
  with_window(core_, [](WindowCore& w) { detail::destroy_window(w); });
}

bool Window::is_visible() const {
  if (!core_) return false;
  // The thread is tested first, so the widget pointer is read only on the main thread, the one
  // that clears it. The other getters follow the same pattern.
  if (is_main_thread() && core_->window) return gtk_widget_get_visible(GTK_WIDGET(core_->window));
  return core_->alive && core_->visible;
}

bool Window::is_focused() const {
  if (!core_) return false;
  if (is_main_thread() && core_->window) return gtk_window_is_active(core_->window);
  return core_->alive && core_->focused;
}

bool Window::is_maximized() const {
  if (!core_) return false;
  if (is_main_thread() && core_->window) return gtk_window_is_maximized(core_->window);
  return core_->maximized;
}

bool Window::is_minimized() const { return core_ && core_->minimized; }

bool Window::is_resizable() const {
  if (!core_) return false;
  if (is_main_thread() && core_->window) return gtk_window_get_resizable(core_->window);
  return core_->resizable;
}

std::string Window::title() const {
  if (!core_) return {};
  if (is_main_thread() && core_->window) {
    const char* t = gtk_window_get_title(core_->window);
    return t ? t : "";
  }
  // The title is a string that set_title may be replacing on another thread, so it is copied out
  // under the lock.
  std::lock_guard lock(core_->mu);
  return core_->title;
}

double Window::zoom() const {
  if (!core_) return 1.0;
  if (is_main_thread() && core_->view) return webkit_web_view_get_zoom_level(core_->view);
  return core_->zoom;
}

std::string Window::url() const {
  if (!core_) return {};
  if (is_main_thread() && core_->view) {
    const char* uri = webkit_web_view_get_uri(core_->view);
    return uri ? uri : "";
  }
  return core_->current_uri();
}

void Window::on_event(WindowEventHook hook) const {
  if (!core_) return;
  auto core = core_;
  // emit_window_event copies the hook list without a lock, so the list must be changed on the main
  // thread. A hook added from another thread misses events emitted before its closure runs.
  auto add = [core, hook = std::move(hook)]() mutable { core->hooks.push_back(std::move(hook)); };
  if (is_main_thread())
    add();
  else
    post_to_main(std::move(add));
}

}  // namespace vorel
