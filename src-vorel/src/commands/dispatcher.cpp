/*
 * Looks a page's call up by name and turns the handler's result or exception into the call's
 * answer. invoke_handler finds the entry with match_command, then runs the handler in place or
 * spawns run_task for it; both ways send exceptions through answer_failure.
 */
#include "commands/dispatcher.hpp"

#include <array>

#include "core/base/log.hpp"

namespace app::commands {

namespace {

// Command names are 7 to 30 bytes long; anything else is unknown at once.
constexpr std::size_t kMinName = 7;
constexpr std::size_t kMaxName = 30;

void answer_failure(const vorel::Invocation& call, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    call.reject(err.what());
  } catch (...) {
    call.reject("command failed");
  }
}

// Takes the call by value: Args is given a pointer into it, so the coroutine frame must hold it
// across the wait.
core::rt::Task<void> run_task(TaskHandler handler, vorel::Invocation call) {
  const nlohmann::json* body = &call.args;
  Call c{call.command, Args(call.command, body), call.app, call.window_label};
  try {
    call.resolve(co_await handler(std::move(c)));
  } catch (...) {
    answer_failure(call, std::current_exception());
  }
}

}  // namespace

const Command* match_command(std::span<const Command> table, std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const Command& c : table)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

bool invoke_handler(const vorel::Invocation& call, std::span<const Command> table) {
  const Command* cmd = match_command(table, call.command);
  if (!cmd) return false;
  if (cmd->at_once) {
    try {
      Call c{call.command, Args(call.command, &call.args), call.app, call.window_label};
      call.resolve(cmd->at_once(c));
    } catch (...) {
      answer_failure(call, std::current_exception());
    }
    // True even after a failure, since the page has had its answer.
    return true;
  }
  core::rt::spawn(run_task(cmd->task, call));
  return true;
}

}  // namespace app::commands
