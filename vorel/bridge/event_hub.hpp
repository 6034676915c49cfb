// Named events from the application to its pages. Any thread queues an event
// (`push`); the main thread takes the queue once per idle cycle (`drain`)
// and gets, for each window that listens to at least one of the queued
// events, one script that hands all of them to the page in order. The
// listener table is kept on the main thread, fed by the pages' own
// listen/unlisten calls.
#pragma once

#include <cstdint>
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

  // Main thread: the listener table.
  void listen(const std::string& label, const std::string& name, std::uint64_t id);
  void unlisten(const std::string& label, const std::string& name, std::uint64_t id);
  // Drops every listener of a window (its page went away).
  void forget(const std::string& label);
  bool listens(const std::string& label, const std::string& name) const;

  // Main thread: takes everything queued so far. Events nobody listens to are
  // dropped here.
  std::vector<Batch> drain();

 private:
  struct Pending {
    std::string target;
    std::string name;
    std::string payload;
  };
  std::mutex mu_;
  std::vector<Pending> queue_;
  bool drain_scheduled_ = false;

  // label -> event name -> listener ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners_;
};

}  // namespace vorel
