// The command channel's native end: one reply-capable message handler per
// web view, registered only in the bridge's private script world (see
// vorel/js/scripts.hpp), so only the top-level page can reach it.
#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "vorel/app/app_core.hpp"
#include "vorel/bridge/call_envelope.hpp"
#include "vorel/bridge/page_text.hpp"
#include "vorel/js/scripts.hpp"

namespace vorel::detail {

namespace {

// A page's pending reply. WebKit and JSC objects are touched and released on
// the main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (is_main_thread())
      release();
    else
      post_to_main(release);
  }

  // Both texts go over as C strings of UTF-8: an error text that is not
  // valid UTF-8 would settle the page's promise as a success.
  void answer(const Reply& r) {
    std::string text = page_c_text(r.body);
    if (r.ok) {
      JSCValue* value = jsc_value_new_string(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, text.c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

Resolver page_resolver(std::shared_ptr<PendingReply> pending, std::string unanswered) {
  return Resolver(
      [pending](Reply r) {
        if (is_main_thread())
          pending->answer(r);
        else
          post_to_main([pending, r = std::move(r)] { pending->answer(r); });
      },
      std::move(unanswered));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* raw = static_cast<WindowCore*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto app = raw->app.lock();
  if (!app || !raw->alive) {
    pending->answer(Reply{false, "the window is closing"});
    return TRUE;
  }
  std::variant<PageCall, MalformedCall> decoded = MalformedCall{std::string(kMalformedCallShape)};
  if (jsc_value_is_string(value)) {
    // As bytes: a NUL in the text must not cut it short.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    decoded = decode_call(std::string_view(chars ? chars : "", size));
    g_bytes_unref(bytes);
  }
  if (auto* bad = std::get_if<MalformedCall>(&decoded)) {
    pending->answer(Reply{false, std::move(bad->message)});
    return TRUE;
  }
  auto& call = std::get<PageCall>(decoded);
  std::string command = std::move(call.command);
  nlohmann::json args = std::move(call.args);
  Resolver resolver = page_resolver(pending, fmt::format("Command {} ended without an answer", command));
  app->route_call(raw->shared_from_this(), std::move(command), std::move(args), std::move(call.bytes),
                  std::move(resolver));
  return TRUE;
}

}  // namespace

void attach_bridge(const std::shared_ptr<WindowCore>& w) {
  auto app = w->app.lock();
  std::vector<std::string> extensions;
  if (app)
    for (auto& [name, plugin] : app->plugins) extensions.push_back(plugin->page_script());

  std::string api = page_c_text(js::page_api(w->label, extensions));
  WebKitUserScript* page = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, page);
  webkit_user_script_unref(page);

  WebKitUserScript* bridge =
      webkit_user_script_new_for_world(js::bridge().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, js::kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, bridge);
  webkit_user_script_unref(bridge);

  std::string signal = fmt::format("script-message-with-reply-received::{}", js::kHandlerName);
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(on_message), w.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content, js::kHandlerName,
                                                                              js::kBridgeWorld))
    core::log("vorel", "window `{}`: the page bridge could not be registered", w->label);
}

}  // namespace vorel::detail
