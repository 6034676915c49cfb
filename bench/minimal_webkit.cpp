// minimal_webkit: the smallest window with a web page, for comparing the
// shell's start-up with: a GTK window holding a WebKitWebView that loads an
// inline page. Prints the milliseconds since launch at main, at load-finished
// and at the page's first painted frame, then exits.
//
// With --roundtrip the page then times WebKit's own reply-capable script
// message round trip (the native end answers at once, with null), the same
// way the shell's bench page times its invoke, prints it and exits: the
// floor under the shell's invoke.
//
// With --idle the window stays open after the first paint until it is closed
// or killed: the floor under the shell's idle memory.
//
// Launch time: BENCH_LAUNCH_US (microseconds of the real-time clock, set by
// the launcher) or else the process start time in /proc/self/stat.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {

double clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double since_launch_ms() {
  if (const char* launch = std::getenv("BENCH_LAUNCH_US"); launch && *launch)
    return clock_ms(CLOCK_REALTIME) - std::strtod(launch, nullptr) / 1e3;
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return clock_ms(CLOCK_BOOTTIME) - std::strtod(field.c_str(), nullptr) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

double main_entered = 0, shown = 0, load_finished = 0;
bool roundtrip = false;
bool idle = false;

const char* kPageHead = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Minimal</title></head>
<body><h1>Minimal window</h1><pre id="status">starting</pre>
<script>
)";

const char* kPageScript = R"(
const handlers = window.webkit.messageHandlers;
const q = (s, f) => s[Math.min(s.length - 1, Math.max(0, Math.ceil(f * s.length) - 1))];
async function measure() {
  const call = () => handlers.rt.postMessage('{"cmd":"ping","args":{}}');
  for (let i = 0; i < 200; i++) await call();
  const out = {};
  // Sequential: the mean over all calls and over groups of 10 (the clock
  // ticks in whole milliseconds).
  let t0 = performance.now();
  for (let i = 0; i < 2000; i++) await call();
  const seqMean = (performance.now() - t0) / 2000;
  const groups = [];
  for (let g = 0; g < 200; g++) {
    const g0 = performance.now();
    for (let i = 0; i < 10; i++) await call();
    groups.push((performance.now() - g0) / 10);
  }
  const gs = Float64Array.from(groups).sort();
  out.seq = { mean: seqMean, g10_p50: q(gs, 0.5), g10_p99: q(gs, 0.99) };
  // 100 outstanding, 20 batches.
  const lat = [];
  t0 = performance.now();
  for (let b = 0; b < 20; b++) {
    const calls = [];
    for (let i = 0; i < 100; i++) {
      const c0 = performance.now();
      calls.push(call().then(() => lat.push(performance.now() - c0)));
    }
    await Promise.all(calls);
  }
  const ls = Float64Array.from(lat).sort();
  out.conc = { mean: (performance.now() - t0) / lat.length, p50: q(ls, 0.5), p99: q(ls, 0.99) };
  handlers.done.postMessage(JSON.stringify(out));
}
requestAnimationFrame(() => requestAnimationFrame(() => {
  handlers.painted.postMessage(null);
  if (ROUNDTRIP) measure();
}));
</script></body></html>)";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED && load_finished == 0) load_finished = since_launch_ms();
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  double painted = since_launch_ms();
  std::printf("STARTUP {\"main\":%.3f,\"ready\":%.3f,\"load_finished\":%.3f,\"painted\":%.3f}\n", main_entered, shown,
              load_finished, painted);
  std::fflush(stdout);
  if (!roundtrip && !idle) gtk_main_quit();
}

gboolean on_roundtrip(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// (The plain handler's signal carries a WebKitJavascriptResult in this API.)
void on_done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("ROUNDTRIP %s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  main_entered = since_launch_ms();
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--roundtrip")
      roundtrip = true;
    else if (std::string(argv[i]) == "--idle")
      idle = true;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  if (roundtrip) {
    g_signal_connect(content, "script-message-with-reply-received::rt", G_CALLBACK(on_roundtrip), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "rt", nullptr);
    g_signal_connect(content, "script-message-received::done", G_CALLBACK(on_done), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "done");
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string page = std::string(kPageHead) + "const ROUNDTRIP = " + (roundtrip ? "true" : "false") + ";" + kPageScript;
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(window);
  shown = since_launch_ms();
  gtk_main();
  return 0;
}
