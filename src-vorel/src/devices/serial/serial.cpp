/*
 * Answers the pages' serial commands over one shared monitor registry. A command reads its
 * arguments, finds its monitor by path, awaits the operation and replies with JSON. Opening also
 * records a hold for the calling window and starts the forwarders that turn the monitor's output
 * and state into events; closing a window's page or destroying the window gives such holds back.
 * The registry, forwarders, holds and event sink live in one SerialAppState, which install must
 * register before a command runs.
 */
#include "devices/serial/serial.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/ansi/ansi.hpp"
#include "core/foundation/base/text.hpp"
#include "core/devices/serial_devices/serial_devices.hpp"
#include "foundation/services/services.hpp"

namespace app::serial {

namespace rt = core::rt;
using core::serial_monitor::SerialBytes;
using core::serial_monitor::SerialError;
using core::serial_monitor::SerialMonitor;
using core::serial_monitor::SerialState;
using nlohmann::ordered_json;

namespace {

std::shared_ptr<SerialAppState> state_of(const commands::Call& call) {
  return call.state<SerialAppState>("state");
}

commands::CommandError no_monitor(const std::string& path) {
  return commands::CommandError(fmt::format("no monitor open for {}", path));
}

ordered_json monitor_view(const std::string& path, std::uint32_t baud, const SerialState& state) {
  ordered_json view = ordered_json::object();
  view["path"] = path;
  view["baud"] = baud;
  view["state"] = state;
  return view;
}

ordered_json bytes_payload(const std::string& path, const std::string& b64) {
  ordered_json payload = ordered_json::object();
  payload["path"] = path;
  payload["b64"] = b64;
  return payload;
}

ordered_json state_payload(const std::string& path, const SerialState& state) {
  ordered_json payload = ordered_json::object();
  payload["path"] = path;
  payload["state"] = state;
  return payload;
}

// The view of `monitor` as it is now, under its own current path.
rt::Task<ordered_json> current_view(std::shared_ptr<SerialMonitor> monitor) {
  auto reading_path = monitor->path();
  auto path = co_await std::move(reading_path);
  auto reading_baud = monitor->baud();
  auto baud = co_await std::move(reading_baud);
  co_return monitor_view(path, baud, monitor->state());
}

// Turns a path without a monitor into the command's failure. Handlers call it after reading their
// arguments, so a bad argument is reported before an unknown path.
rt::Task<std::shared_ptr<SerialMonitor>> lookup(std::shared_ptr<SerialAppState> state, std::string path) {
  auto found = state->registry->get(path);
  auto monitor = co_await std::move(found);
  if (!monitor) throw no_monitor(path);
  co_return monitor;
}

}  // namespace

rt::Task<void> spawn_forwarders(std::shared_ptr<SerialAppState> state, std::string path) {
  auto found = state->registry->get(path);
  auto monitor = co_await std::move(found);
  if (!monitor) co_return;
  // Taken only after the registry has answered, so the mutex is not held across a suspension. It
  // keeps two calls for one path from both finding no forwarders and both starting a pair.
  std::lock_guard lock(state->forwarded_mu);
  auto& owner = state->forwarded[path];
  // Both halves matter: the same monitor with no forwarder running gets new ones, and running
  // forwarders of another monitor are replaced. For a path seen the first time the entry is an
  // empty weak pointer, which equals no monitor.
  if (owner.lock() == monitor && state->forwarders->running(path) > 0) co_return;
  // Forwarders of a monitor that has left the path (switched away, or
  // closed) would show its bytes under this path: they make way.
  state->forwarders->stop_forwarding(path);
  state->forwarders->already_forwarding(path);  // claims the key
  pty_forward::spawn_bytes_forwarder<SerialBytes>(*state->forwarders, state->emit, std::string(kBytesEvent), path,
                                                  monitor->subscribe_output(), bytes_payload);
  pty_forward::spawn_state_forwarder<SerialState>(*state->forwarders, state->emit, std::string(kStateEvent), path,
                                                  monitor->subscribe_state(), state_payload);
  // Held weakly, so that this record does not keep a monitor alive after its last hold is gone.
  owner = monitor;
}

rt::Task<void> release_window_holds(std::shared_ptr<SerialAppState> state, std::string label) {
  // Takes the holds out of the table before the first suspension, so a late close from the same
  // page finds none left to give back a second time.
  auto dropped = state->holds.drop_window(label);
  for (auto& held : dropped) {
    // A hold moves with its monitor, so it is given back under the path the
    // monitor has now.
    auto reading = held.first->path();
    auto path = co_await std::move(reading);
    // One release for each open that was not closed: a window that opened the monitor twice gives
    // back two.
    for (std::size_t i = 0; i < held.second; ++i) {
      auto releasing = state->registry->release_if(path, held.first);
      co_await std::move(releasing);
    }
  }
}

void open_serial_monitor_window(vorel::App app, const std::string& path) {
  auto state = app.try_state<SerialAppState>();
  // A shell set in the state wins, which is how a test puts its own in place; without one the
  // application's windows are used.
  std::shared_ptr<WindowShell> shell = state && state->windows ? state->windows : app_window_shell(app);
  std::weak_ptr<SerialAppState> weak = state;
  // The window can outlive the state, so the callback holds it weakly and does nothing once it is
  // gone. The callback cannot await, so the release runs as a task of its own.
  open_monitor_window(*shell, path, [weak](const std::string& label) {
    if (auto s = weak.lock()) rt::spawn(release_window_holds(s, label));
  });
}

rt::Task<ordered_json> open_serial_monitor_window(commands::Call call) {
  auto path = call.args.required<std::string>("path");
  auto job = [app = call.app, path] { open_serial_monitor_window(app, path); };
  // Opening blocks until the GUI thread has done its step, so it runs on the blocking pool instead
  // of holding up the runtime. Its failure comes back through the await.
  co_await rt::spawn_blocking(job);
  co_return nullptr;
}

rt::Task<ordered_json> list_serial_monitors(commands::Call call) {
  auto state = state_of(call);
  auto listing = state->registry->list();
  auto entries = co_await std::move(listing);
  ordered_json out = ordered_json::array();
  for (auto& entry : entries) {
    // Reading a rate can suspend, so the rows are not one common instant: a later row may be newer
    // than an earlier one.
    auto reading = entry.second->baud();
    auto baud = co_await std::move(reading);
    out.push_back(monitor_view(entry.first, baud, entry.second->state()));
  }
  co_return out;
}

rt::Task<ordered_json> snapshot_serial_monitor(commands::Call call) {
  auto state = state_of(call);
  auto path = call.args.required<std::string>("path");
  auto tail = call.args.optional<std::uint64_t>("tailBytes");
  auto strip = call.args.optional<bool>("stripAnsi");
  auto monitor = co_await lookup(state, path);
  // An absent or null tail stays empty and asks for the whole capture, which differs from 0, which
  // asks for nothing.
  std::optional<std::size_t> n;
  if (tail) n = static_cast<std::size_t>(*tail);
  auto reading = monitor->capture_snapshot(n);
  auto bytes = co_await std::move(reading);
  // The tail is counted in captured bytes, before decoding and stripping, so the text returned may
  // be of another length. Invalid UTF-8 is replaced here because a JSON string cannot carry it.
  std::string text = core::text::utf8_lossy(bytes);
  if (strip.value_or(true)) text = core::ansi::strip_ansi(text);
  co_return ordered_json(std::move(text));
}

rt::Task<ordered_json> set_serial_monitor_baud(commands::Call call) {
  auto state = state_of(call);
  auto path = call.args.required<std::string>("path");
  auto baud = call.args.required<std::uint32_t>("baud");
  // Outside the try, so an unknown path still fails the command; only the device's refusal is
  // swallowed.
  auto monitor = co_await lookup(state, path);
  try {
    auto setting = monitor->set_baud(baud);
    co_await std::move(setting);
  } catch (const SerialError&) {
    // A rate the device refuses is told in the monitor's output; the
    // command does not fail for it.
  }
  co_return nullptr;
}

rt::Task<ordered_json> send_serial_monitor_input(commands::Call call) {
  auto state = state_of(call);
  auto path = call.args.required<std::string>("path");
  auto bytes = call.args.required<std::vector<std::uint8_t>>("bytes");
  auto monitor = co_await lookup(state, path);
  auto writing = monitor->write(std::string(bytes.begin(), bytes.end()));
  bool written = co_await std::move(writing);
  // The monitor's own answer goes to the page as true or false; a false is not turned into a
  // failure.
  co_return written;
}

rt::Task<ordered_json> switch_serial_monitor(commands::Call call) {
  auto state = state_of(call);
  auto old_path = call.args.required<std::string>("oldPath");
  auto new_path = call.args.required<std::string>("newPath");
  auto switching = state->registry->switch_device(old_path, new_path);
  auto monitor = co_await std::move(switching);
  // Names the old path, since that is where no monitor was found.
  if (!monitor) throw no_monitor(old_path);
  // The forwarders are started under the new path. The holds need no step here: they are recorded
  // by monitor, and its path is read when they are given back.
  co_await spawn_forwarders(state, new_path);
  co_return co_await current_view(monitor);
}

rt::Task<ordered_json> close_serial_monitor(commands::Call call) {
  auto state = state_of(call);
  auto path = call.args.required<std::string>("path");
  auto found = state->registry->get(path);
  auto monitor = co_await std::move(found);
  // Only a hold this window took is given back: a second close, or one
  // after the window's holds were released, takes nobody else's.
  if (monitor && state->holds.take_back(call.window_label, monitor)) {
    auto releasing = state->registry->release_if(path, monitor);
    co_await std::move(releasing);
  }
  co_return nullptr;
}

rt::Task<ordered_json> open_serial_monitor(commands::Call call) {
  auto state = state_of(call);
  auto path = call.args.required<std::string>("path");
  auto baud = call.args.optional<std::uint32_t>("baud");
  // Taken before the open suspends. It lets add notice that the window was destroyed in between;
  // otherwise the new hold would be recorded for a window that will never give it back.
  auto ticket = state->holds.begin(call.window_label);
  auto opening = state->registry->open(path, baud);
  auto monitor = co_await std::move(opening);
  if (!state->holds.add(ticket, monitor)) {
    // The calling window was destroyed meanwhile, its holds already given
    // back: so is this one.
    auto releasing = state->registry->release_if(path, monitor);
    co_await std::move(releasing);
  }
  // Safe to reach after the hold was given back above: if that left the path without a monitor, no
  // forwarder is started.
  co_await spawn_forwarders(state, path);
  auto view = co_await current_view(monitor);
  // An open that finds the forwarders running starts none, so the state is sent here for the newly
  // opened page. It is read inside the callback, not before, so that the forwarder cannot send a
  // newer state between the reading and the sending.
  state->forwarders->send_state([&] {
    bridges::emit_quietly(state->emit, kStateEvent, state_payload(view["path"].get<std::string>(), monitor->state()));
  });
  co_return view;
}

rt::Task<ordered_json> list_serial_ports(commands::Call call) {
  (void)call;
  auto job = [] { return core::serial_devices::scan_serial_devices(); };
  // The scan is a blocking call, so it runs on the pool and the runtime stays free meanwhile.
  auto devices = co_await rt::spawn_blocking(job);
  ordered_json out = ordered_json::array();
  for (auto& [path, name] : devices) {
    ordered_json device = ordered_json::object();
    device["path"] = path;
    device["display_name"] = name;
    out.push_back(std::move(device));
  }
  co_return out;
}

commands::CommandList commands() {
  // Static, so the table outlives the call. open_serial_monitor_window has two overloads; the type
  // of the task field picks the one taking a Call.
  static constexpr commands::Command kCommands[] = {
      {.name = "open_serial_monitor_window", .task = open_serial_monitor_window},
      {.name = "list_serial_monitors", .task = list_serial_monitors},
      {.name = "snapshot_serial_monitor", .task = snapshot_serial_monitor},
      {.name = "set_serial_monitor_baud", .task = set_serial_monitor_baud},
      {.name = "send_serial_monitor_input", .task = send_serial_monitor_input},
      {.name = "switch_serial_monitor", .task = switch_serial_monitor},
      {.name = "close_serial_monitor", .task = close_serial_monitor},
      {.name = "open_serial_monitor", .task = open_serial_monitor},
      {.name = "list_serial_ports", .task = list_serial_ports},
  };
  return kCommands;
}

void install(Services& s) {
  // What is made here is stored back in the services, so an area installed later finds and shares
  // it. A registry that exists already is kept.
  if (!s.serial_monitors) s.serial_monitors = std::make_shared<core::serial_monitor_registry::SerialMonitorRegistry>();
  if (!s.forwarders) s.forwarders = std::make_shared<pty_forward::ForwarderRegistry>();
  auto state = std::make_shared<SerialAppState>();
  state->registry = s.serial_monitors;
  state->forwarders = s.forwarders;
  state->emit = s.emit;
  state->windows = app_window_shell(s.app);
  // Registered last, with its fields filled, so a command that looks the state up never sees it
  // half built.
  s.app.manage(state);
}

}  // namespace app::serial
