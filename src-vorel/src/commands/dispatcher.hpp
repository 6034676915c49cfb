// The application's command table and the dispatcher that serves the pages'
// calls. A name is matched exactly (byte for byte, by length first, without
// allocating). Six commands are answered at once on the GUI thread; every
// other command runs as a task on the runtime and answers when it ends.
// Failures reach the page as the handler's text.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "core/rt/runtime.hpp"
#include "vorel/app/app.hpp"

namespace app::commands {

// What a handler gets: the decoded-on-demand arguments, the application and
// the calling window's label.
struct Call {
  std::string_view name;
  Args args;
  vorel::App app;
  std::string window_label;

  // The managed state a handler needs, or the "state not managed" failure
  // naming the handler's parameter `key`.
  template <typename T>
  std::shared_ptr<T> state(std::string_view key) const {
    if (auto s = app.try_state<T>()) return s;
    throw state_not_managed(key, name);
  }
};

using AtOnceHandler = nlohmann::ordered_json (*)(const Call&);
using TaskHandler = core::rt::Task<nlohmann::ordered_json> (*)(Call);

struct Command {
  std::string_view name;
  AtOnceHandler at_once = nullptr;  // exactly one of the two is set
  TaskHandler task = nullptr;
};

// The table the dispatcher serves by default.
std::span<const Command> command_table();

// The entry named exactly `name` in `table`, or nullptr.
const Command* match_command(std::span<const Command> table, std::string_view name);

// The dispatcher: answers the call and returns true, or returns false for an
// unknown name without answering.
bool invoke_handler(const vorel::Invocation& call, std::span<const Command> table = command_table());

}  // namespace app::commands
