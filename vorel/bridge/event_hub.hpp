// Named events from the application to its pages. Any thread queues an event
// (`push`); the main thread takes the queue once per idle cycle (`drain`)
// and gets, for each window that listens to at least one of the queued
// events, one script that hands all of them to the page in order. The
// listener table is kept on the main thread, fed by the pages' own
// listen/unlisten calls.
//
// Some events are worth having even for a page that starts listening late
// (a run whose page subscribes only after the command that started it has
// answered). The application marks such names as retained (`retain`): the
// hub then records every event of that name that it hands out in `drain`,
// up to a cap, and a window whose page starts listening to the name gets
// that recorded history once, in order, at the next drain, ahead of the
// events queued since. Events still queued when the page listens reach it
// as usual, so nothing is doubled or reordered. `release` forgets the name
// and its history.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel {

// Event names are non-empty and made of ASCII letters, digits, '-', '/', ':'
// and '_'.
bool is_valid_event_name(std::string_view name);

class EventHub {
 public:
  struct Batch {
    std::string label;   // the window
    std::string script;  // evaluated in its page
    std::size_t count = 0;
  };

  // Queues an event for every listening window (`target` empty) or for the
  // window labelled `target` only. `payload_json` is a JSON text. Returns true
  // when the caller must schedule a `drain` (none is pending yet). Any thread.
  bool push(std::string target, std::string name, std::string payload_json);

  // Retention, from any thread. `retain` keeps the history of `name` from
  // now on: the latest `max_events` events broadcast to every window (not
  // those sent to one window), dropping the oldest beyond that or beyond
  // `max_bytes` of payload. Retaining a retained name changes only its caps.
  // `release` drops the name's history and stops recording it.
  void retain(std::string name, std::size_t max_events, std::size_t max_bytes = kDefaultRetainedBytes);
  void release(std::string_view name);
  static constexpr std::size_t kDefaultRetainedBytes = std::size_t{8} << 20;

  // Main thread: the listener table. `listen` returns true when the caller
  // must schedule a `drain` (the window's first listener of a retained name
  // that has a history, and no drain pending yet).
  bool listen(const std::string& label, const std::string& name, std::uint64_t id);
  void unlisten(const std::string& label, const std::string& name, std::uint64_t id);
  // Drops every listener of a window (its page went away).
  void forget(const std::string& label);
  bool listens(const std::string& label, const std::string& name) const;

  // Main thread: takes everything queued so far. Events nobody listens to are
  // dropped here. A window's events come in one batch, or in several, in
  // order, when they add up to more than `kBatchBytes`: a page evaluates a
  // few scripts of moderate size much faster than one of many megabytes,
  // which costs a fresh allocation at every doubling on both sides.
  std::vector<Batch> drain();
  static constexpr std::size_t kBatchBytes = std::size_t(1) << 20;
  // Main thread: a drained script's buffer, once the page has taken the
  // script, for the next batches: a flood then writes into memory already
  // in place instead of growing fresh buffers page by page.
  void recycle(std::string script);

 private:
  struct Pending {
    std::string target;
    std::string name;
    std::string payload;
  };
  struct Recorded {
    std::uint64_t seq;
    std::string payload;
  };
  struct History {
    std::size_t max_events = 0;
    std::size_t max_bytes = 0;
    std::size_t bytes = 0;
    std::deque<Recorded> events;
  };
  // Adds one dispatched event to its history, trimming to the caps. mu_ held.
  void record_locked(const std::string& name, const std::string& payload);

  // Main thread only: buffers for the next batches (a few, none oversized).
  static constexpr std::size_t kSpareBuffers = 2;
  std::vector<std::string> spare_;

  std::mutex mu_;
  std::vector<Pending> queue_;
  bool drain_scheduled_ = false;
  // Guarded by mu_: retained names and what was dispatched under them; seq_
  // orders the events of several names.
  std::map<std::string, History, std::less<>> retained_;
  std::uint64_t seq_ = 0;
  // Guarded by mu_: label -> retained names whose history the window is owed.
  std::map<std::string, std::set<std::string>, std::less<>> owed_;

  // label -> event name -> listener ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners_;
};

}  // namespace vorel
