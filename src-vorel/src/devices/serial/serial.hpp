// The pages' side of the shared serial monitors: nine commands over the one
// SerialMonitorRegistry, the per-device events "serial-monitor-bytes"
// ({path, b64}) and "serial-monitor-state" ({path, state}), and the pop-out
// monitor windows (monitor_window.hpp).
//
//   serial::install(services);                              // after terminal_sessions::install
//   serial::open_serial_monitor_window(app, "/dev/ttyUSB0");  // the tray's entry
//
// Holds. Each `open_serial_monitor` takes one hold on the path's monitor for
// the calling window, each `close_serial_monitor` from that window gives one
// back, and when a pop-out window is destroyed the holds it still has are
// given back, so a window whose page never sent its close leaks nothing.
//
// Forwarders. A path's forwarders belong to the monitor they were started
// for: when another monitor takes the path (opened after the old one moved
// away with `switch_serial_monitor`), the path's forwarders are replaced.
//
// Failures reach the page as their text: "no monitor open for {}" (the
// path), "create monitor window: {}" (the window shell's text).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/devices/serial_monitor/serial_monitor.hpp"
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"
#include "devices/pty_forward/pty_forward.hpp"
#include "devices/serial/monitor_window.hpp"
#include "devices/serial/window_holds.hpp"

namespace app {
class Services;
}

namespace app::serial {

inline constexpr std::string_view kBytesEvent = "serial-monitor-bytes";
inline constexpr std::string_view kStateEvent = "serial-monitor-state";

struct SerialAppState {
  std::shared_ptr<core::serial_monitor_registry::SerialMonitorRegistry> registry;
  std::shared_ptr<pty_forward::ForwarderRegistry> forwarders;
  bridges::Emit emit;
  std::shared_ptr<WindowShell> windows;
  WindowHolds holds;

  // The monitor each path's forwarders were started for.
  std::mutex forwarded_mu;
  std::map<std::string, std::weak_ptr<core::serial_monitor::SerialMonitor>> forwarded;
};

// Starts the bytes and state forwarders of `path` for the monitor the
// registry has there, replacing the path's forwarders when they were
// started for another monitor; nothing when they run for this one or the
// path has no monitor.
core::rt::Task<void> spawn_forwarders(std::shared_ptr<SerialAppState> state, std::string path);

// Gives back every hold the window `label` still has (its window is gone).
core::rt::Task<void> release_window_holds(std::shared_ptr<SerialAppState> state, std::string label);

// The body of `open_serial_monitor_window` and of the tray's serial items:
// shows and focuses the path's window or creates it. Blocks until the GUI
// thread has done it: call it on the GUI thread or the blocking pool. Fails
// with "create monitor window: {}".
void open_serial_monitor_window(vorel::App app, const std::string& path);

core::rt::Task<nlohmann::ordered_json> open_serial_monitor_window(commands::Call call);
core::rt::Task<nlohmann::ordered_json> list_serial_monitors(commands::Call call);
core::rt::Task<nlohmann::ordered_json> snapshot_serial_monitor(commands::Call call);
core::rt::Task<nlohmann::ordered_json> set_serial_monitor_baud(commands::Call call);
core::rt::Task<nlohmann::ordered_json> send_serial_monitor_input(commands::Call call);
core::rt::Task<nlohmann::ordered_json> switch_serial_monitor(commands::Call call);
core::rt::Task<nlohmann::ordered_json> close_serial_monitor(commands::Call call);
core::rt::Task<nlohmann::ordered_json> open_serial_monitor(commands::Call call);
core::rt::Task<nlohmann::ordered_json> list_serial_ports(commands::Call call);

commands::CommandList commands();

// Registers SerialAppState over the services' serial monitor registry and
// forwarder registry (each made here when no area has made it yet) and the
// application's windows. Call after terminal_sessions::install, so that
// both areas share them, and before tray::install.
void install(Services& services);

}  // namespace app::serial
