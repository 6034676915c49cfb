/*
 * Collects events and turns them into script calls, batched by window. push and listen return true
 * just when they set the scheduling flag, so one drain serves everything queued until it runs.
 * Names under retain keep a bounded history, which a window is owed when it first listens. The
 * mutex covers the queue, histories and owed names, but not the listener map or spare buffers, so
 * listen, unlisten, forget, drain and recycle must not overlap one another.
 */
#include "vorel/bridge/event_hub.hpp"

#include <algorithm>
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
  // Three pushes before a drain return true, false, false.
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

void EventHub::retain(std::string name, std::size_t max_events, std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  // Calling this again for a kept name changes its limits but not its history, which is trimmed at
  // the next event recorded.
  auto& h = retained_[std::move(name)];
  h.max_events = std::max<std::size_t>(max_events, 1);
  h.max_bytes = max_bytes;
}

void EventHub::release(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = retained_.find(name); it != retained_.end()) retained_.erase(it);
}

// The caller holds mu_. The oldest events go first: with a limit of 100 bytes, payloads of 60 and
// then 50 leave only the second. A payload that is over the limit by itself empties the history,
// itself included.
void EventHub::record_locked(const std::string& name, const std::string& payload) {
  auto it = retained_.find(name);
  if (it == retained_.end()) return;
  auto& h = it->second;
  h.events.push_back(Recorded{++seq_, payload});
  h.bytes += payload.size();
  while (!h.events.empty() && (h.events.size() > h.max_events || h.bytes > h.max_bytes)) {
    h.bytes -= h.events.front().payload.size();
    h.events.pop_front();
  }
}

bool EventHub::listen(const std::string& label, const std::string& name, std::uint64_t id) {
  // Has to be asked before the insert, after which the answer would always be yes.
  bool first = !listens(label, name);
  listeners_[label][name].insert(id);
  if (!first) return false;  // the window's earlier listener has seen the history
  std::lock_guard lock(mu_);
  auto it = retained_.find(name);
  if (it == retained_.end() || it->second.events.empty()) return false;
  owed_[label].insert(name);
  if (drain_scheduled_) return false;
  drain_scheduled_ = true;
  return true;
}

void EventHub::unlisten(const std::string& label, const std::string& name, std::uint64_t id) {
  auto w = listeners_.find(label);
  if (w == listeners_.end()) return;
  auto n = w->second.find(name);
  if (n == w->second.end()) return;
  n->second.erase(id);
  // listens() looks only for the name, so an empty set left behind would keep events coming to a
  // window with no listener.
  if (n->second.empty()) w->second.erase(n);
  if (w->second.empty()) listeners_.erase(w);
}

void EventHub::forget(const std::string& label) {
  listeners_.erase(label);
  std::lock_guard lock(mu_);
  owed_.erase(label);
}

bool EventHub::listens(const std::string& label, const std::string& name) const {
  auto w = listeners_.find(label);
  return w != listeners_.end() && w->second.find(name) != w->second.end();
}

std::vector<EventHub::Batch> EventHub::drain() {
  std::vector<Pending> queue;
  // The histories owed to windows that started listening late: what was
  // dispatched before this drain, in dispatch order across names.
  struct Owed {
    std::uint64_t seq;
    const std::string* name;
    std::string payload;
  };
  std::map<std::string, std::vector<Owed>, std::less<>> owed;
  std::set<std::string> owed_names;
  {
    std::lock_guard lock(mu_);
    queue.swap(queue_);
    // Cleared under the same lock as the swap: a later push lands in the new queue and asks for a
    // drain of its own.
    drain_scheduled_ = false;
    for (auto& [label, names] : owed_)
      for (const auto& name : names) {
        auto h = retained_.find(name);
        // Since the debt was noted, the name may have been released or the window may have stopped
        // listening.
        if (h == retained_.end() || !listens(label, name)) continue;
        // Elements of a std::set do not move as it grows, so the pointer outlasts the clearing of
        // owed_ below.
        const std::string* kept = &*owed_names.insert(name).first;
        for (const auto& r : h->second.events) owed[label].push_back(Owed{r.seq, kept, r.payload});
      }
    owed_.clear();
    // Recorded after the histories were copied: these reach the listening
    // windows below, as part of this drain.
    for (const auto& ev : queue)
      if (ev.target.empty()) record_locked(ev.name, ev.payload);
  }
  // The JSON array of each window's events: its owed history first, then the
  // queue in order. A window's batches are kept in order; a new one is begun
  // once the last has reached kBatchBytes.
  std::map<std::string, std::vector<Batch>, std::less<>> batches;
  auto append = [&](const std::string& label, const std::string& name, const std::string& payload) {
    auto& list = batches[label];
    // Size is tested before appending, so a batch may pass kBatchBytes by its last event; an event
    // is never split.
    if (list.empty() || list.back().script.size() >= kBatchBytes) {
      auto& b = list.emplace_back();
      b.label = label;
      if (!spare_.empty()) {
        b.script = std::move(spare_.back());
        spare_.pop_back();
      }
      b.script += js::kDispatchEventsCall;
      b.script += '[';
    }
    auto& b = list.back();
    if (b.count > 0) b.script += ',';
    b.script += '[';
    b.script += nlohmann::json(name).dump();
    b.script += ',';
    // Inserted as it stands, so it must already be JSON text; the name is quoted above. Two events
    // read [["a",1],["b",{}] until the closing bracket is added at the end.
    b.script += payload;
    b.script += ']';
    ++b.count;
  };
  for (auto& [label, events] : owed) {
    // Histories were copied name by name; sorting by sequence number restores the order across
    // names.
    std::sort(events.begin(), events.end(), [](const Owed& a, const Owed& b) { return a.seq < b.seq; });
    for (const auto& e : events) append(label, *e.name, e.payload);
  }
  for (auto& ev : queue) {
    auto add = [&](const std::string& label) { append(label, ev.name, ev.payload); };
    if (!ev.target.empty()) {
      // An event for a window that is not listening is dropped, and targeted events enter no
      // history either.
      if (listens(ev.target, ev.name)) add(ev.target);
      continue;
    }
    for (auto& [label, names] : listeners_)
      if (names.find(ev.name) != names.end()) add(label);
  }
  std::vector<Batch> out;
  for (auto& [label, list] : batches)
    for (auto& b : list) {
      b.script += ']';
      b.script += js::kDispatchEventsEnd;
      out.push_back(std::move(b));
    }
  return out;
}

void EventHub::recycle(std::string script) {
  // Caps what idle buffers can hold: a limited number of them, none with a capacity above twice
  // kBatchBytes.
  if (spare_.size() >= kSpareBuffers || script.capacity() > 2 * kBatchBytes) return;
  script.clear();
  spare_.push_back(std::move(script));
}

}  // namespace vorel
