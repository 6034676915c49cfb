// The one web context of the application: where the pages keep their
// storage, how the asset scheme is served, and WebDriver automation.
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "vorel/app/app_core.hpp"
#include "vorel/bridge/asset_response.hpp"

namespace vorel::detail {

namespace {

// Answers the request with the body without copying it again. The string moves to the heap, the
// GBytes frees it when its last reference goes, and the stream keeps the GBytes alive while WebKit
// reads.
void finish_request(WebKitURISchemeRequest* request, AssetResponse response) {
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(reply, guint(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, reply);
  // These drop only the local references; the request keeps what it still needs for sending.
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Files are unpacked on the blocking pool and handed back on the main thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  std::string host, path;
  // A URI that does not parse leaves host and path empty. The request still goes on to
  // serve_asset, so the page gets an answer.
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
    g_uri_unref(uri);
  }
  // The request must outlive this callback, as it is answered later. The matching unref comes
  // after finish_request on the main thread.
  g_object_ref(request);
  // The task holds its own share of the context and its own host and path, so it does not touch
  // the AppCore from the pool thread.
  std::shared_ptr<const Context> ctx = app->ctx;
  boost::asio::post(core::rt::Runtime::shared().blocking_executor(),
                    [ctx, host = std::move(host), path = std::move(path), request] {
                      auto response = serve_asset(ctx->assets, host, path);
                      post_to_main([request, response = std::move(response)]() mutable {
                        finish_request(request, std::move(response));
                        g_object_unref(request);
                      });
                    });
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  // The session's first browsing context is the application's main window;
  // later ones are new windows.
  if (!app->automation_gave_main) {
    // Set before the lookup, so the main window is offered at most once even if none is found now.
    app->automation_gave_main = true;
    auto main = app->find_window("main");
    if (!main) {
      std::lock_guard lock(app->windows_mu);
      // Without a window labelled "main", the first in the list stands in for it. The lock covers
      // only the access to the list.
      if (!app->windows.empty()) main = app->windows.front();
    }
    if (main && main->view) return main->view;
  }
  WindowConfig config;
  // The counter is raised before it is used, so a count of 0 gives "automation-1" and labels do
  // not repeat.
  config.label = fmt::format("automation-{}", ++app->automation_windows);
  config.url = "about:blank";
  // WebKit calls this through C code, which an exception must not cross, so a failure is logged
  // and reported as a null view.
  try {
    return app->make_window(config)->view;
  } catch (const std::exception& e) {
    core::log("vorel", "no window for the automation session: {}", e.what());
    return nullptr;
  }
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->ctx->identity.product_name.c_str());
  auto& v = app->ctx->package.version;
  webkit_application_info_set_version(info, guint64(v.major), guint64(v.minor), guint64(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its views through this signal, so it is connected as soon as the session
  // starts.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

}  // namespace

// Creates the context and connects the handlers above. They receive the address of app as a plain
// pointer, so app must stay in place for as long as the context can call them.
void init_web_context(AppCore& app) {
  std::error_code ec;
  std::filesystem::create_directories(app.data_dir, ec);
  // A failure here is only logged, and the context is still created with the same paths.
  if (ec) core::log("vorel", "cannot create {}: {}", app.data_dir.string(), ec.message());
  auto cache = app.data_dir / "cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", app.data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  app.web_context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(app.web_context, kScheme, on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  // Makes WebKit treat pages of this scheme as secure, which features limited to secure contexts
  // require. The next call allows CORS requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // Automation stays off unless asked for, and without the signal no session would reach
  // on_automation_started.
  if (app.automation) {
    webkit_web_context_set_automation_allowed(app.web_context, TRUE);
    g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
}

}  // namespace vorel::detail
