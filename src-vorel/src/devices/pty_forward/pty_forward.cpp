/*
 * Keeps task handles by key under one mutex, where an entry, even an empty one, means that the key
 * is claimed. already_forwarding makes the entry, track fills it and stop_forwarding removes it. A
 * task that reaches track after a stop finds no entry and is aborted.
 */
#include "devices/pty_forward/pty_forward.hpp"

#include <algorithm>

namespace app::pty_forward {

bool ForwarderRegistry::already_forwarding(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(key);
  if (it != tasks_.end() &&
      std::any_of(it->second.begin(), it->second.end(), [](const auto& t) { return !t.is_finished(); }))
    return true;
  // Creates the entry or drops its finished handles; track relies on it being there.
  tasks_[key].clear();
  return false;
}

void ForwarderRegistry::track(const std::string& key, core::rt::TaskHandle task) {
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(key);
    if (it != tasks_.end()) {
      it->second.push_back(std::move(task));
      return;
    }
  }
  task.abort();
}

void ForwarderRegistry::stop_forwarding(const std::string& key) {
  std::vector<core::rt::TaskHandle> stopped;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(key);
    if (it == tasks_.end()) return;
    stopped = std::move(it->second);
    tasks_.erase(it);
  }
  // The handles have left the map, so aborting needs no lock.
  for (auto& t : stopped) t.abort();
}

std::size_t ForwarderRegistry::running(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(key);
  if (it == tasks_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [](const auto& t) { return !t.is_finished(); }));
}

}  // namespace app::pty_forward
