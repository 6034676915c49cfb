#include "vorel/bridge/event_hub.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "vorel/js/scripts.hpp"

namespace vorel {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool EventHub::push(std::string target, std::string name, std::string payload_json) {
  std::lock_guard lock(mu_);
  queue_.push_back(Pending{std::move(target), std::move(name), std::move(payload_json)});
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

void EventHub::listen(const std::string& label, const std::string& name, std::uint64_t id) {
  listeners_[label][name].insert(id);
}

void EventHub::unlisten(const std::string& label, const std::string& name, std::uint64_t id) {
  auto w = listeners_.find(label);
  if (w == listeners_.end()) return;
  auto n = w->second.find(name);
  if (n == w->second.end()) return;
  n->second.erase(id);
  if (n->second.empty()) w->second.erase(n);
  if (w->second.empty()) listeners_.erase(w);
}

void EventHub::forget(const std::string& label) { listeners_.erase(label); }

bool EventHub::listens(const std::string& label, const std::string& name) const {
  auto w = listeners_.find(label);
  return w != listeners_.end() && w->second.find(name) != w->second.end();
}

std::vector<EventHub::Batch> EventHub::drain() {
  std::vector<Pending> queue;
  {
    std::lock_guard lock(mu_);
    queue.swap(queue_);
    drain_scheduled_ = false;
  }
  // The JSON array of each window's events, built in queue order.
  std::map<std::string, Batch, std::less<>> batches;
  for (auto& ev : queue) {
    auto add = [&](const std::string& label) {
      auto& b = batches[label];
      b.script += b.count == 0 ? "[" : ",";
      b.script += '[';
      b.script += nlohmann::json(ev.name).dump();
      b.script += ',';
      b.script += ev.payload;
      b.script += ']';
      ++b.count;
    };
    if (!ev.target.empty()) {
      if (listens(ev.target, ev.name)) add(ev.target);
      continue;
    }
    for (auto& [label, names] : listeners_)
      if (names.find(ev.name) != names.end()) add(label);
  }
  std::vector<Batch> out;
  out.reserve(batches.size());
  for (auto& [label, b] : batches) {
    b.label = label;
    b.script += ']';
    b.script = js::dispatch_events(b.script);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace vorel
