// A page command as an area declares it: its name and its handler, which gets
// the call's arguments, the application and the calling window. Areas include
// this header only; the dispatcher that serves the table is apart.
//
//   nlohmann::ordered_json get_about_info(const commands::Call&);
//   core::rt::Task<nlohmann::ordered_json> vm_start(commands::Call call);
//
//   constexpr commands::Command kCommands[] = {
//       {.name = "get_about_info", .at_once = get_about_info},
//       {.name = "vm_start", .task = vm_start},
//   };
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/commands/args.hpp"
#include "core/foundation/rt/runtime.hpp"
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

// Answered at once on the GUI thread.
using AtOnceHandler = nlohmann::ordered_json (*)(const Call&);
// Runs as a task on the runtime; answers when it ends.
using TaskHandler = core::rt::Task<nlohmann::ordered_json> (*)(Call);

struct Command {
  std::string_view name;
  AtOnceHandler at_once = nullptr;  // exactly one of the two is set
  TaskHandler task = nullptr;
  // For a task: its calls run one at a time, in the order they came (a
  // later call cannot overtake an earlier one still running).
  bool in_order = false;
  // With in_order: the text argument whose value names the call's queue, so
  // that calls for two sessions do not wait for each other (none: the
  // command has one queue).
  std::string_view queue_by{};
};

// An area's commands.
using CommandList = std::span<const Command>;

}  // namespace app::commands
