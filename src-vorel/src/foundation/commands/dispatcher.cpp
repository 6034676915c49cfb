#include "foundation/commands/dispatcher.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/foundation/rt/fifo_mutex.hpp"

namespace app::commands {

namespace {

bool by_name(const Command& a, const Command& b) { return a.name < b.name; }

void answer_failure(const vorel::Invocation& call, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    call.reject(err.what());
  } catch (...) {
    call.reject("command failed");
  }
}

// A call with a raw byte body has no keyed values to read.
Args args_of(const vorel::Invocation& call) { return Args(call.command, call.bytes ? nullptr : &call.args); }

core::rt::Task<void> run_task(TaskHandler handler, vorel::Invocation call) {
  Call c{call.command, args_of(call), call.app, call.window_label};
  try {
    call.resolve(co_await handler(std::move(c)));
  } catch (...) {
    answer_failure(call, std::current_exception());
  }
}

// The queues of in-order calls, one per command and, for a command queued
// by an argument, per value of it. Commands are named by the static tables,
// so the names outlive the map. A queue nobody holds or waits in is dropped:
// the next call makes a new one, which serves it at once as the old would.
class Queues {
 public:
  // Never destroyed: a call that ends while the program exits still drops
  // its queue from a runtime thread, after static objects are gone.
  static Queues& all() {
    static Queues& queues = *new Queues;
    return queues;
  }

  core::rt::FifoMutex::Place queue_up(const std::pair<std::string_view, std::string>& key) {
    std::lock_guard lock(mu_);
    return queues_[key].queue_up();
  }

  void drop_if_idle(const std::pair<std::string_view, std::string>& key) {
    std::lock_guard lock(mu_);
    if (auto it = queues_.find(key); it != queues_.end() && it->second.idle()) queues_.erase(it);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return queues_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string_view, std::string>, core::rt::FifoMutex> queues_;
};

// Runs an in-order call once every earlier call of its queue has ended.
core::rt::Task<void> run_in_turn(std::pair<std::string_view, std::string> key, core::rt::FifoMutex::Place place,
                                 TaskHandler handler, vorel::Invocation call) {
  {
    auto turn = co_await core::rt::FifoMutex::wait_turn(std::move(place));
    co_await run_task(handler, std::move(call));
  }
  Queues::all().drop_if_idle(key);
}

// The queue an in-order call goes to.
std::pair<std::string_view, std::string> queue_of(const Command& cmd, const vorel::Invocation& call) {
  std::string value;
  if (!cmd.queue_by.empty() && !call.bytes && call.args.is_object()) {
    auto it = call.args.find(cmd.queue_by);
    if (it != call.args.end() && it->is_string()) value = it->get<std::string>();
  }
  return {cmd.name, std::move(value)};
}

}  // namespace

CommandTable::CommandTable(std::initializer_list<CommandList> areas) {
  for (CommandList area : areas) entries_.insert(entries_.end(), area.begin(), area.end());
  // Stable: of two entries with one name, the one listed first is served.
  std::stable_sort(entries_.begin(), entries_.end(), by_name);
  if (entries_.empty()) return;
  auto [shortest, longest] = std::minmax_element(entries_.begin(), entries_.end(), [](const Command& a, const Command& b) {
    return a.name.size() < b.name.size();
  });
  shortest_ = shortest->name.size();
  longest_ = longest->name.size();
}

const Command* CommandTable::find(std::string_view name) const {
  if (name.size() < shortest_ || name.size() > longest_) return nullptr;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), Command{.name = name}, by_name);
  if (it == entries_.end() || it->name != name) return nullptr;
  return &*it;
}

std::vector<std::string_view> CommandTable::duplicate_names() const {
  std::vector<std::string_view> names;
  for (std::size_t i = 1; i < entries_.size(); ++i)
    if (entries_[i].name == entries_[i - 1].name && (names.empty() || names.back() != entries_[i].name))
      names.push_back(entries_[i].name);
  return names;
}

bool invoke_handler(const vorel::Invocation& call, const CommandTable& table) {
  const Command* cmd = table.find(call.command);
  if (!cmd) return false;
  if (cmd->at_once) {
    try {
      Call c{call.command, args_of(call), call.app, call.window_label};
      call.resolve(cmd->at_once(c));
    } catch (...) {
      answer_failure(call, std::current_exception());
    }
    return true;
  }
  // Calls arrive here one at a time, in the page's order: an in-order
  // call takes its place now, before its task could be overtaken.
  if (cmd->in_order) {
    auto key = queue_of(*cmd, call);
    auto place = Queues::all().queue_up(key);
    core::rt::spawn(run_in_turn(std::move(key), std::move(place), cmd->task, call));
  } else {
    core::rt::spawn(run_task(cmd->task, call));
  }
  return true;
}

std::size_t in_order_queues() { return Queues::all().size(); }

}  // namespace app::commands
