// Which window holds which serial monitors. A page takes a hold on a monitor
// with `open_serial_monitor` and gives it back with `close_serial_monitor`
// when it unloads; a window that is destroyed before that call arrives
// would keep its holds, and so its device, for ever. WindowHolds counts the
// holds per window label and monitor, so that the holds a window still has
// when it is destroyed can be given back, each exactly once.
//
//   auto ticket = holds.begin("serial-monitor::_dev_ttyUSB0");
//   auto monitor = co_await registry->open(path, baud);
//   if (!holds.add(ticket, monitor)) ...            // window gone meanwhile: give the hold back now
//   if (holds.take_back(label, monitor)) ...         // the page's close: release one hold
//   for (auto& [m, n] : holds.drop_window(label)) ...  // destroyed: release n holds of m
//
// Monitors are counted by identity, not by path: a hold moves with its
// monitor when the monitor is switched to another device. Counts are kept
// under weak references, so a monitor that is gone is simply left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/devices/serial_monitor/serial_monitor.hpp"

namespace app::serial {

class WindowHolds {
 public:
  using Monitor = std::shared_ptr<core::serial_monitor::SerialMonitor>;

  // A call from a window that is about to take a hold.
  struct Ticket {
    std::string label;
    std::uint64_t generation = 0;
  };

  Ticket begin(const std::string& label);
  // Counts one hold of `monitor` for the ticket's window. False, counting
  // nothing, when that window was destroyed after the ticket was taken: the
  // caller then gives the hold back itself.
  bool add(const Ticket& ticket, const Monitor& monitor);
  // One hold of `monitor` less for `label`; false when it has none.
  bool take_back(const std::string& label, const Monitor& monitor);
  // The window is gone: every hold still counted for it, forgotten here,
  // with its count; monitors that no longer exist are left out.
  std::vector<std::pair<Monitor, std::size_t>> drop_window(const std::string& label);
  // The holds counted for `label` on `monitor`.
  std::size_t count(const std::string& label, const Monitor& monitor);

 private:
  struct Window {
    std::uint64_t generation = 0;  // raised each time a window of this label is destroyed
    std::map<std::weak_ptr<core::serial_monitor::SerialMonitor>, std::size_t, std::owner_less<>> held;
  };

  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace app::serial
