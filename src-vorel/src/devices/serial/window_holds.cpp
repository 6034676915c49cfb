/*
 * Keeps, per window label, a generation number and a count for each monitor, all behind one mutex.
 * A ticket copies the generation, `drop_window` raises it, and `add` compares the two, so a hold
 * that arrives after the drop is refused. Map entries stay after a drop because the raised
 * generation must outlast the window.
 */
#include "devices/serial/window_holds.hpp"

namespace app::serial {

WindowHolds::Ticket WindowHolds::begin(const std::string& label) {
  std::lock_guard lock(mu_);
  return Ticket{label, windows_[label].generation};
}

bool WindowHolds::add(const Ticket& ticket, const Monitor& monitor) {
  std::lock_guard lock(mu_);
  auto& window = windows_[ticket.label];
  if (window.generation != ticket.generation) return false;
  // Sweeps out dead monitors here, so a long-lived window does not pile up expired keys.
  std::erase_if(window.held, [](const auto& entry) { return entry.first.expired(); });
  ++window.held[monitor];
  return true;
}

bool WindowHolds::take_back(const std::string& label, const Monitor& monitor) {
  std::lock_guard lock(mu_);
  auto window = windows_.find(label);
  if (window == windows_.end()) return false;
  auto it = window->second.held.find(monitor);
  if (it == window->second.held.end()) return false;
  // A zero count is erased, so a further call stops at the find above and cannot wrap the unsigned
  // count.
  if (--it->second == 0) window->second.held.erase(it);
  return true;
}

std::vector<std::pair<WindowHolds::Monitor, std::size_t>> WindowHolds::drop_window(const std::string& label) {
  std::vector<std::pair<Monitor, std::size_t>> out;
  std::lock_guard lock(mu_);
  auto& window = windows_[label];
  ++window.generation;
  for (auto& [weak, n] : window.held)
    if (auto monitor = weak.lock()) out.emplace_back(std::move(monitor), n);
  window.held.clear();
  return out;
}

std::size_t WindowHolds::count(const std::string& label, const Monitor& monitor) {
  std::lock_guard lock(mu_);
  auto window = windows_.find(label);
  if (window == windows_.end()) return 0;
  auto it = window->second.held.find(monitor);
  return it == window->second.held.end() ? 0 : it->second;
}

}  // namespace app::serial
