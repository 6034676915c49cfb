// The application's one table of shared serial monitors: at most one
// SerialMonitor per device path, with a count of its holders (pop-out
// windows, terminal tabs, the agent's tools), so a device is opened once
// however many places show it and closed when the last holder lets go.
//
//   auto registry = std::make_shared<SerialMonitorRegistry>();
//   auto m = co_await registry->open("/dev/ttyUSB0", std::nullopt);   // 115200, or the rate it has
//   auto same = co_await registry->open("/dev/ttyUSB0", 9600);        // refs 2, rate 9600 for both
//   co_await registry->release("/dev/ttyUSB0");                       // refs 1, still open
//   co_await registry->close("/dev/ttyUSB0");                         // gone for every holder
//
// Paths are compared byte for byte. No operation fails: device trouble shows
// in the monitors' states and banners. One async lock serialises the
// operations; it is taken before any lock of a monitor, never after, and a
// monitor that leaves the table is closed after the lock is let go. A
// holder may keep its handle after the entry is gone: it then acts on a
// closed monitor (writes answer false) until switch_device revives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/devices/serial_monitor/serial_monitor.hpp"

namespace core::serial_monitor_registry {

inline constexpr std::uint32_t kDefaultBaud = 115200;

class SerialMonitorRegistry {
 public:
  using Monitor = std::shared_ptr<serial_monitor::SerialMonitor>;

  // Its monitors stop looking for a device after `unattended_limit` with
  // nobody reading them (SerialMonitor).
  explicit SerialMonitorRegistry(rt::Duration unattended_limit = serial_monitor::kUnattendedLimit)
      : unattended_limit_(unattended_limit) {}

  // The path's monitor with one more holder. An open path with a `baud`
  // gets that rate for every holder (a rate the device refuses is told in
  // its output as the set-baud banner, and it keeps its rate); without one
  // it keeps its rate. A new path starts a monitor at `baud`, or 115200. A
  // monitor that stopped (closed by a holder, or unattended) looks for its
  // device again.
  rt::Task<Monitor> open(std::string path, std::optional<std::uint32_t> baud);
  // open, unless the path is new and the table holds `limit` monitors
  // already, stopped ones left out (they leave the table): then nothing.
  rt::Task<Monitor> open_within(std::string path, std::optional<std::uint32_t> baud, std::size_t limit);
  // The path's monitor, lent for one operation: no holder is added.
  rt::Task<Monitor> get(std::string path);
  // Every entry, in no particular order.
  rt::Task<std::vector<std::pair<std::string, Monitor>>> list();
  // How many hold the path's monitor; nothing when the path has no entry.
  rt::Task<std::optional<std::size_t>> refs(std::string path);
  // One holder less; the last one removes the entry and closes the monitor.
  // An unknown path does nothing.
  rt::Task<void> release(std::string path);
  // release, only when the path's entry holds exactly `monitor`: a holder
  // whose monitor was closed or moved away never releases the monitor that
  // took its place.
  rt::Task<void> release_if(std::string path, Monitor monitor);
  // Puts `monitor` back under `path` for a holder that reconnects: true when
  // the path was free (one holder now) or holds this very monitor (count
  // unchanged), false when another monitor holds it.
  rt::Task<bool> readopt(std::string path, Monitor monitor);
  // Removes the entry whatever its count and closes the monitor for every
  // holder. An unknown path does nothing.
  rt::Task<void> close(std::string path);
  // Moves the old path's monitor with its holders to `new_path` and its
  // device with it (SerialMonitor::switch_device); nothing when the old path
  // has no entry. A monitor that held `new_path` before is closed: it is
  // reachable through the table no more.
  rt::Task<Monitor> switch_device(std::string old_path, std::string new_path);

 private:
  struct Tracked {
    Monitor monitor;
    std::size_t refs = 0;
  };
  // With the lock held: one holder less; the monitor to close when it was
  // the last.
  Monitor drop_holder_locked(std::unordered_map<std::string, Tracked>::iterator it);

  const rt::Duration unattended_limit_;
  rt::AsyncMutex lock_;
  std::unordered_map<std::string, Tracked> entries_;
};

}  // namespace core::serial_monitor_registry
