// vorel-demo: a small host program of the shell, for trying it by hand and
// for the end-to-end tests. Two windows ("main" visible, "chat" hidden, in
// the main window's web process) over the pages of demo_pages/, and a few
// commands:
//
//   echo              answers its arguments at once
//   worker_echo       answers its arguments from a runtime worker
//   emit_from_worker  emits `count` events named `event` from a worker
//   fail              rejects with the given `message`
//   fail_with_bytes   rejects with the bytes given as `hex` (any bytes,
//                     UTF-8 or not)
//   emit_bytes        emits `event` with a string payload whose JSON text
//                     holds the bytes given as `hex` as they are
//   forget            drops the call unanswered
//   open_popout       makes a window at run time
//   set_zoom          zooms the main window's page by `factor`
//
// A second launch shows and focuses the main window; one with --quit ends
// the first instance with status 3.
// Run with --automation to be driven by WebKitWebDriver; --fail-setup makes
// the setup hook fail.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/foundation/rt/runtime.hpp"
#include "vorel/vorel.hpp"

namespace vorel_demo {
vorel::AssetTable pages();  // generated from demo_pages/
}

namespace {

using namespace std::chrono_literals;
namespace rt = core::rt;

vorel::Capability demo_capability() {
  vorel::Capability cap;
  const std::vector<std::string> windows{"chat", "main", "popout-*", "automation-*"};
  const char* keys[] = {
      "plugin:app|identifier",       "plugin:app|name",
      "plugin:app|version",          "plugin:app|vorel_version",
      "plugin:dialog|open",          "plugin:event|emit",
      "plugin:event|emit_to",        "plugin:event|listen",
      "plugin:event|unlisten",       "plugin:shell|execute",
      "plugin:shell|kill",           "plugin:shell|spawn",
      "plugin:shell|stdin_write",    "plugin:window|close",
      "plugin:window|hide",          "plugin:window|internal_toggle_maximize",
      "plugin:window|is_focused",    "plugin:window|is_visible",
      "plugin:window|minimize",      "plugin:window|set_focus",
      "plugin:window|show",          "plugin:window|start_dragging",
      "plugin:window|title",         "plugin:window|toggle_maximize",
  };
  for (const char* key : keys) cap.grants[key] = {vorel::Grant{windows, std::nullopt}};
  return cap;
}

vorel::Icon demo_icon() {
  vorel::Icon icon{32, 32, {}};
  icon.rgba.reserve(32 * 32 * 4);
  for (unsigned y = 0; y < 32; ++y)
    for (unsigned x = 0; x < 32; ++x) {
      bool inside = (x - 16) * (x - 16) + (y - 16) * (y - 16) < 14 * 14;
      icon.rgba.insert(icon.rgba.end(), {std::uint8_t(40 + x * 6), std::uint8_t(120 + y * 4), 230,
                                         std::uint8_t(inside ? 255 : 0)});
    }
  return icon;
}

vorel::Context demo_context() {
  vorel::Context ctx;
  ctx.identity = {"Vorel Demo", "0.3.1", "dev.vorel.demo"};
  ctx.package.name = "Vorel Demo";
  ctx.package.version.major = 0;
  ctx.package.version.minor = 3;
  ctx.package.version.patch = 1;
  ctx.package.description = "A host program of the vorel shell.";
  ctx.package.package_name = "vorel-demo";
  vorel::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Vorel Demo";
  main.width = 1000;
  main.height = 700;
  main.min_width = 640;
  main.min_height = 480;
  vorel::WindowConfig chat;
  chat.label = "chat";
  chat.url = "chat.html";
  chat.title = "Vorel Demo \u2014 Chat";
  chat.width = 460;
  chat.height = 720;
  chat.visible = false;
  chat.share_web_process_with = "main";
  ctx.windows = {main, chat};
  ctx.default_window_icon = demo_icon();
  ctx.assets = vorel_demo::pages();
  ctx.capability = demo_capability();
  return ctx;
}

// "ff00" -> "\xff\0"; nullopt for anything but pairs of hex digits.
std::optional<std::string> bytes_from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
  }
  return out;
}

void handle(vorel::Invocation call) {
  const auto& name = call.command;
  if (name == "echo") {
    call.resolve(call.args);
  } else if (name == "worker_echo") {
    // The call is a parameter of the coroutine, not a capture: captures die
    // with the lambda before the coroutine resumes.
    rt::spawn([](vorel::Invocation call) -> rt::Task<void> {
      co_await rt::sleep_for(20ms);
      call.resolve(nlohmann::json{{"args", call.args}, {"main_thread", vorel::is_main_thread()}});
    }(std::move(call)));
  } else if (name == "emit_from_worker") {
    std::string event = call.args.value("event", std::string("demo-tick"));
    int count = call.args.value("count", 1);
    std::thread([call, event, count] {
      for (int i = 0; i < count; ++i) call.app.emit(event, nlohmann::json{{"n", i}});
      call.resolve(count);
    }).detach();
  } else if (name == "fail") {
    call.reject(call.args.value("message", std::string("failed")));
  } else if (name == "fail_with_bytes") {
    auto bytes = bytes_from_hex(call.args.value("hex", std::string()));
    call.reject(bytes ? *bytes : std::string("`hex` must be pairs of hex digits"));
  } else if (name == "emit_bytes") {
    auto bytes = bytes_from_hex(call.args.value("hex", std::string()));
    if (!bytes) {
      call.reject("`hex` must be pairs of hex digits");
      return;
    }
    call.app.emit_json_text({}, call.args.value("event", std::string("demo-bytes")), "\"" + *bytes + "\"");
    call.resolve(nullptr);
  } else if (name == "forget") {
    // The call goes unanswered: the shell answers for it.
  } else if (name == "open_popout") {
    vorel::WindowConfig config;
    config.label = "popout-" + call.args.value("name", std::string("1"));
    config.url = "chat.html";
    config.title = "Pop-out";
    config.width = 400;
    config.height = 300;
    try {
      auto w = call.app.create_window(config);
      call.resolve(w.label());
    } catch (const std::exception& e) {
      call.reject(e.what());
    }
  } else if (name == "set_zoom") {
    auto main = call.app.get_window("main");
    if (!main) {
      call.reject("main window not found");
      return;
    }
    main->set_zoom(call.args.value("factor", 1.0));
    call.resolve(nullptr);
  } else {
    call.reject_not_found();
  }
}

// Closing only hides; focus changes go to the pages as "window-focus".
void watch_window(vorel::App app, const vorel::Window& w) {
  w.on_event([app](const vorel::WindowEvent& e) {
    if (e.kind == vorel::WindowEvent::Kind::CloseRequested) {
      e.prevent_close();
      e.window.hide();
    } else if (e.kind == vorel::WindowEvent::Kind::Focused) {
      app.emit("window-focus", nlohmann::json{{"label", e.window.label()}, {"focused", e.focused}});
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto app = vorel::Builder()
                 .args(std::vector<std::string>(argv, argv + argc))
                 .plugin(vorel::dialog_plugin())
                 .single_instance([](vorel::App& app, std::vector<std::string> args, std::string cwd) {
                   std::fprintf(stderr, "[demo] second launch from %s with %zu arguments\n", cwd.c_str(),
                                args.size());
                   if (std::find(args.begin(), args.end(), "--quit") != args.end()) {
                     app.exit(3);
                     return;
                   }
                   if (auto main = app.get_window("main")) {
                     main->show();
                     main->unminimize();
                     main->set_focus();
                   }
                 })
                 .invoke_handler(handle)
                 .setup([](vorel::App& app) {
                   const auto& args = app.args();
                   if (std::find(args.begin(), args.end(), "--fail-setup") != args.end())
                     throw std::runtime_error("the tray could not be made");
                   if (auto main = app.get_window("main")) watch_window(app, *main);
                   if (auto chat = app.get_window("chat")) watch_window(app, *chat);
                 })
                 .on_run_event([](vorel::App&, const vorel::RunEvent& e) {
                   if (e.kind == vorel::RunEvent::Kind::Exit)
                     std::fprintf(stderr, "[demo] exiting with status %d\n", e.exit_code);
                 })
                 .build(demo_context());
  return app.run();
}
