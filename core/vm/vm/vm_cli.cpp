/*
 * Runs one command through the CLI runner and turns its end into a value. run_vm_cli starts the
 * run, waits for it and sorts the result by status. A run that neither succeeded nor is still
 * going passes to failure_of, which builds the exit code and texts.
 */
#include "core/vm/vm/vm_cli.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/foundation/base/text.hpp"
#include "core/vm/vm/host_probes.hpp"

namespace core::vm {

namespace {

std::string join_lines(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

std::filesystem::path working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // If the current directory cannot be determined, "." stands in, so no exception escapes from
  // here.
  return ec ? std::filesystem::path(".") : cwd;
}

VmCliOutcome::Failed failure_of(const cli::RunSnapshot& run) {
  std::optional<int> exit_code;
  std::string message;
  if (auto failed = run.status.get_if<cli::Status::Failed>()) {
    exit_code = failed->exit_code;
    message = failed->message;
  } else if (auto cancelled = run.status.get_if<cli::Status::Cancelled>()) {
    exit_code = cancelled->exit_code;
  }
  const auto& lines = run.output_lines;
  // With 25 lines the tail starts at index 5. The size check keeps the unsigned subtraction from
  // wrapping when there are fewer than 20.
  auto tail = join_lines(lines, lines.size() > kFailureTailLines ? lines.size() - kFailureTailLines : 0);
  // A cancelled run sets no message, so its blank tail stays blank.
  if (blank(tail) && !blank(message)) tail = message;
  return {.exit_code = exit_code.value_or(-1), .tail = std::move(tail), .output = join_lines(lines)};
}

}  // namespace

rt::Task<VmCliOutcome> run_vm_cli(std::shared_ptr<cli::CliRunner> cli, std::vector<std::string> args,
                                  rt::Duration limit) {
  cli::EnvMap env = {{"PATH", augmented_search_path()}};
  std::string run_id;
  try {
    run_id = cli->start(std::move(args), working_directory(), std::nullopt, env);
  } catch (const cli::CliError& e) {
    co_return VmCliOutcome{VmCliOutcome::NotStarted{e.what()}};
  }

  auto run = co_await cli->await_completion(run_id, limit);
  if (!run) co_return VmCliOutcome{VmCliOutcome::Vanished{}};
  // Still running here means the limit passed; the run is not stopped.
  if (run->status.is_running()) co_return VmCliOutcome{VmCliOutcome::Unconfirmed{}};
  if (run->status.get_if<cli::Status::Succeeded>())
    co_return VmCliOutcome{VmCliOutcome::Succeeded{join_lines(run->output_lines)}};
  co_return VmCliOutcome{failure_of(*run)};
}

}  // namespace core::vm
