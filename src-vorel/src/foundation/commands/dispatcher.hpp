// The dispatcher that serves the pages' calls from the commands of every
// area. A name is matched exactly, byte for byte and without allocating.
// Commands with an at-once handler answer on the GUI thread; every other
// command runs as a task on the runtime and answers when it ends (the calls
// of an `in_order` command one at a time, in the order they came, per value
// of its `queue_by` argument when it names one). Failures
// reach the page as the handler's text.
//
//   static const CommandTable table({vm::commands(), about::commands()});
//   if (!invoke_handler(call, table)) call.reject_not_found();
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/commands/command.hpp"
#include "vorel/app/app.hpp"

namespace app::commands {

// Every area's commands as one index, built once.
class CommandTable {
 public:
  CommandTable(std::initializer_list<CommandList> areas);

  // The entry named exactly `name`, or nullptr.
  const Command* find(std::string_view name) const;
  // Every entry, ordered by name.
  std::span<const Command> entries() const { return entries_; }
  // The names that more than one entry carries (each once); the first of
  // them is the one served.
  std::vector<std::string_view> duplicate_names() const;

 private:
  std::vector<Command> entries_;
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};

// Answers the call and returns true, or returns false for an unknown name
// without answering.
bool invoke_handler(const vorel::Invocation& call, const CommandTable& table);

// How many queues of in-order calls exist now (a queue nobody holds or
// waits in is dropped).
std::size_t in_order_queues();

}  // namespace app::commands
