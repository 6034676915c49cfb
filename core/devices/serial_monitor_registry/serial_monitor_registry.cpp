/*
 * Maps each device path to one shared monitor and a holder count, and decides when that monitor
 * starts, moves, revives or closes. Opening adds a holder to an existing entry or starts a
 * monitor; releasing takes one away, and the last one out hands the monitor back for closing. The
 * public operations run under one async lock, held even across awaited device work, so none sees a
 * half-changed table. Closing follows a fixed order: take the monitor out of the table, unlock,
 * then close it.
 */
#include "core/devices/serial_monitor_registry/serial_monitor_registry.hpp"

#include <limits>

namespace core::serial_monitor_registry {

using serial_monitor::SerialError;
using serial_monitor::SerialMonitor;

rt::Task<SerialMonitorRegistry::Monitor> SerialMonitorRegistry::open(std::string path,
                                                                     std::optional<std::uint32_t> baud) {
  // The largest size_t as limit means the table never counts as full, so a new path always gets a
  // monitor.
  co_return co_await open_within(std::move(path), baud, std::numeric_limits<std::size_t>::max());
}

rt::Task<SerialMonitorRegistry::Monitor> SerialMonitorRegistry::open_within(std::string path,
                                                                            std::optional<std::uint32_t> baud,
                                                                            std::size_t limit) {
  auto held = co_await lock_.lock();
  if (auto it = entries_.find(path); it != entries_.end()) {
    ++it->second.refs;
    Monitor monitor = it->second.monitor;
    // A stopped monitor is revived by switching it to its own path. The iterator stays valid over
    // the await because the lock keeps others from changing the table.
    if (monitor->stopped()) co_await monitor->switch_device(it->first);
    if (baud) {
      try {
        co_await monitor->set_baud(*baud);
      } catch (const SerialError&) {
        // The monitor has told its viewers; the holder gets it at its rate.
      }
    }
    co_return monitor;
  }
  // Stopped monitors are swept out only when a new path meets a full table, whatever their holder
  // count. With limit 2 and two entries, one of them stopped, the sweep leaves one and the new
  // path fits; with both running the answer is null.
  if (entries_.size() >= limit) std::erase_if(entries_, [](const auto& entry) { return entry.second.monitor->stopped(); });
  if (entries_.size() >= limit) co_return nullptr;
  // The path is still needed here, so it is moved into the table only afterwards.
  Monitor monitor = SerialMonitor::start(path, baud.value_or(kDefaultBaud), unattended_limit_);
  entries_.emplace(std::move(path), Tracked{monitor, 1});
  co_return monitor;
}

rt::Task<SerialMonitorRegistry::Monitor> SerialMonitorRegistry::get(std::string path) {
  auto held = co_await lock_.lock();
  auto it = entries_.find(path);
  co_return it == entries_.end() ? nullptr : it->second.monitor;
}

rt::Task<std::vector<std::pair<std::string, SerialMonitorRegistry::Monitor>>> SerialMonitorRegistry::list() {
  auto held = co_await lock_.lock();
  std::vector<std::pair<std::string, Monitor>> out;
  out.reserve(entries_.size());
  for (const auto& [path, tracked] : entries_) out.emplace_back(path, tracked.monitor);
  co_return out;
}

rt::Task<std::optional<std::size_t>> SerialMonitorRegistry::refs(std::string path) {
  auto held = co_await lock_.lock();
  auto it = entries_.find(path);
  co_return it == entries_.end() ? std::nullopt : std::optional<std::size_t>(it->second.refs);
}

SerialMonitorRegistry::Monitor SerialMonitorRegistry::drop_holder_locked(
    std::unordered_map<std::string, Tracked>::iterator it) {
  if (it->second.refs > 1) {
    --it->second.refs;
    return nullptr;
  }
  // Moved out before the erase destroys the entry, so the caller can close it once unlocked.
  Monitor last = std::move(it->second.monitor);
  entries_.erase(it);
  return last;
}

rt::Task<void> SerialMonitorRegistry::release(std::string path) {
  auto held = co_await lock_.lock();
  auto it = entries_.find(path);
  if (it == entries_.end()) co_return;
  Monitor last = drop_holder_locked(it);
  held.unlock();
  if (last) last->close();
}

rt::Task<void> SerialMonitorRegistry::release_if(std::string path, Monitor monitor) {
  auto held = co_await lock_.lock();
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.monitor != monitor) co_return;
  Monitor last = drop_holder_locked(it);
  held.unlock();
  if (last) last->close();
}

rt::Task<bool> SerialMonitorRegistry::readopt(std::string path, Monitor monitor) {
  auto held = co_await lock_.lock();
  if (auto it = entries_.find(path); it != entries_.end()) co_return it->second.monitor == monitor;
  // Only the table changes here; the monitor is neither started nor switched.
  entries_.emplace(std::move(path), Tracked{std::move(monitor), 1});
  co_return true;
}

rt::Task<void> SerialMonitorRegistry::close(std::string path) {
  auto held = co_await lock_.lock();
  auto it = entries_.find(path);
  if (it == entries_.end()) co_return;
  Monitor removed = std::move(it->second.monitor);
  entries_.erase(it);
  held.unlock();
  removed->close();
}

rt::Task<SerialMonitorRegistry::Monitor> SerialMonitorRegistry::switch_device(std::string old_path,
                                                                              std::string new_path) {
  auto held = co_await lock_.lock();
  auto it = entries_.find(old_path);
  if (it == entries_.end()) co_return nullptr;
  Tracked moved = std::move(it->second);
  entries_.erase(it);
  co_await moved.monitor->switch_device(new_path);
  Monitor displaced;
  if (auto there = entries_.find(new_path); there != entries_.end()) {
    // When the new path already holds this same monitor, nothing is displaced; otherwise the
    // monitor just moved would be closed below.
    if (there->second.monitor != moved.monitor) displaced = std::move(there->second.monitor);
    // The moved count replaces the one that was there: 2 holders moving onto a path with 3 leave
    // 2. It is copied because the monitor is still returned below.
    there->second = moved;
  } else {
    entries_.emplace(std::move(new_path), moved);
  }
  held.unlock();
  if (displaced) displaced->close();
  co_return moved.monitor;
}

}  // namespace core::serial_monitor_registry
