// bench_shell_host: a host program of the shell whose page measures the
// page <-> native paths and reports back. Commands:
//
//   ping            answers at once, on the main thread, inside the handler
//   ping_task       answers from a task on the runtime
//   emit_burst {n}  emits n events named "burst" from a worker thread
//   eval_floor {n}  evaluates a tiny counter script n times in the page, from
//                   the main thread: the floor the events are compared with
//   painted         the page's first frame is on screen
//   report {...}    the page's figures; printed as one line, then the run ends
//
// With --startup-only the run ends as soon as the page reports its first
// frame. Times since launch are taken from BENCH_LAUNCH_US (microseconds of
// the real-time clock, set by the launcher just before it starts us) or else
// from the process start time in /proc/self/stat.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "core/foundation/rt/runtime.hpp"
#include "vorel/vorel.hpp"
#include "vorel/window/window_core.hpp"

namespace shell_bench {
vorel::AssetTable pages();  // generated from shell_pages/
}

namespace {

namespace rt = core::rt;

double now_realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double now_boottime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Milliseconds since this process was launched.
double since_launch_ms() {
  if (const char* launch = std::getenv("BENCH_LAUNCH_US"); launch && *launch)
    return now_realtime_ms() - std::strtod(launch, nullptr) / 1e3;
  // Field 22 of /proc/self/stat: start time in clock ticks after boot.
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  double start_ms = std::strtod(field.c_str(), nullptr) * 1e3 / double(sysconf(_SC_CLK_TCK));
  return now_boottime_ms() - start_ms;
}

struct Marks {
  double main_entered = 0;  // since launch
  double ready = 0;         // windows made, loop about to start
  double load_finished = 0;
  bool startup_only = false;
};
Marks marks;

vorel::Capability bench_capability() {
  vorel::Capability cap;
  const std::vector<std::string> windows{"main"};
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"})
    cap.grants[key] = {vorel::Grant{windows, std::nullopt}};
  return cap;
}

vorel::Context bench_context() {
  vorel::Context ctx;
  ctx.identity = {"Shell Bench", "0.1.0", "dev.vorel.shellbench"};
  ctx.package.name = "Shell Bench";
  ctx.package.version.minor = 1;
  ctx.package.package_name = "shell-bench";
  vorel::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Shell Bench";
  main.width = 800;
  main.height = 600;
  ctx.windows = {main};
  ctx.assets = shell_bench::pages();
  ctx.capability = bench_capability();
  return ctx;
}

void handle(vorel::Invocation call) {
  const auto& name = call.command;
  if (name == "ping") {
    call.resolve(nullptr);
  } else if (name == "ping_task") {
    rt::spawn([](vorel::Invocation call) -> rt::Task<void> {
      call.resolve(nullptr);
      co_return;
    }(std::move(call)));
  } else if (name == "emit_burst") {
    int n = call.args.value("n", 1);
    std::thread([call, n] {
      for (int i = 0; i < n; ++i) call.app.emit("burst", nlohmann::json{{"i", i}});
      call.resolve(n);
    }).detach();
  } else if (name == "eval_floor") {
    int n = call.args.value("n", 1);
    auto view = call.window.core() ? call.window.core()->view : nullptr;
    if (!view) {
      call.reject("no web view");
      return;
    }
    static const std::string tick = "window.__benchFloorTick()";
    for (int i = 0; i < n; ++i)
      webkit_web_view_evaluate_javascript(view, tick.data(), gssize(tick.size()), nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    call.resolve(n);
  } else if (name == "painted") {
    double painted = since_launch_ms();
    nlohmann::json out{{"main", marks.main_entered},
                       {"ready", marks.ready},
                       {"load_finished", marks.load_finished},
                       {"painted", painted}};
    std::printf("STARTUP %s\n", out.dump().c_str());
    std::fflush(stdout);
    call.resolve(!marks.startup_only);
    if (marks.startup_only) call.app.exit(0);
  } else if (name == "report") {
    std::printf("RESULT %s\n", call.args.dump().c_str());
    std::fflush(stdout);
    call.resolve(nullptr);
    call.app.exit(0);
  } else {
    call.reject_not_found();
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED && marks.load_finished == 0) marks.load_finished = since_launch_ms();
}

}  // namespace

int main(int argc, char** argv) {
  marks.main_entered = since_launch_ms();
  std::vector<std::string> args(argv, argv + argc);
  marks.startup_only = std::find(args.begin(), args.end(), "--startup-only") != args.end();
  auto app = vorel::Builder()
                 .args(args)
                 .invoke_handler(handle)
                 .setup([](vorel::App& app) {
                   if (auto main = app.get_window("main"); main && main->core() && main->core()->view)
                     g_signal_connect(main->core()->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
                 })
                 .on_run_event([](vorel::App&, const vorel::RunEvent& e) {
                   if (e.kind == vorel::RunEvent::Kind::Ready) marks.ready = since_launch_ms();
                 })
                 .build(bench_context());
  return app.run();
}
