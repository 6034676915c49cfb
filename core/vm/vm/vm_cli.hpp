// One run of `lunaric vm ...` for the VM supervisor: the command started in
// the current directory with the VM search path, awaited to its end, and its
// outcome as a value. It logs nothing and changes no state; the supervisor
// words the outcome.
//
//   auto outcome = co_await run_vm_cli(cli, {"vm", "start"}, kCliCommandLimit);
//   if (auto failed = outcome.get_if<VmCliOutcome::Failed>()) ... failed->tail ...
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/services/cli/cli_runner.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::vm {

struct VmCliOutcome {
  // The runner refused to start the command (missing binary, bad directory).
  struct NotStarted {
    std::string message;  // the runner's text
  };
  // The run left the runner's table before its end was seen.
  struct Vanished {};
  // Still running when the limit passed.
  struct Unconfirmed {};
  struct Succeeded {
    std::string output;  // every kept line, joined with "\n"
  };
  // Failed or cancelled.
  struct Failed {
    int exit_code;        // -1 when there was none (a signal, a failed spawn)
    std::string tail;     // the last 20 lines, or the runner's message when those are blank
    std::string output;   // every kept line, joined with "\n"
  };

  std::variant<NotStarted, Vanished, Unconfirmed, Succeeded, Failed> value;

  template <typename V>
  const V* get_if() const& {
    return std::get_if<V>(&value);
  }
  // Not of a temporary: the pointer would outlive the value it points into.
  template <typename V>
  const V* get_if() const&& = delete;
};

// How many output lines a failure's tail keeps.
inline constexpr std::size_t kFailureTailLines = 20;

// Starts `args` with PATH set to `augmented_search_path()` and waits for the
// end, at most `limit`. Never throws for the command's own failures.
rt::Task<VmCliOutcome> run_vm_cli(std::shared_ptr<cli::CliRunner> cli, std::vector<std::string> args,
                                  rt::Duration limit);

}  // namespace core::vm
