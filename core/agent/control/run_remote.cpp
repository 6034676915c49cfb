/*
 * Builds an ssh command line from the VM's port and key, runs the script through the captured-run
 * helper and turns each outcome into a log line, a TessarineError or the script's output. The
 * checks run in a fixed order: port, launch or time limit, exit status, success.
 */
#include "core/agent/control/run_remote.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/services/cli/captured_run.hpp"
#include "core/chat/tessarine/ssh.hpp"

namespace core::control {

namespace {

using core::models::LogLevel;
using core::tessarine::TessarineError;

}  // namespace

rt::Task<std::string> run_remote(std::optional<std::string> payload, const tessarine::TessarinePaths& paths,
                                 std::string script, std::string label, tessarine::LogSender log, bool log_success,
                                 RemoteOptions options) {
  const auto port = tessarine::read_ssh_port(paths.ssh_port);
  if (!port) throw TessarineError::vm_not_running();

  std::vector<std::string> args = tessarine::ssh_argv(*port, paths.ssh_key);
  // The script goes in as one argument behind everything ssh_argv gives, so ssh takes it as the
  // remote command and not as an option of its own.
  args.push_back(std::move(script));
  rt::ChildSpec command{.program = options.ssh_program, .args = std::move(args), .in = rt::Stdio::Null};
  // Both streams keep their end, because a failing script tends to name its cause last.
  const cli::CaptureCaps caps{.out_max = kRemoteStreamTail,
                              .err_max = kRemoteStreamTail,
                              .err_keeps_tail = true,
                              .out_keeps_tail = true};
  std::optional<cli::CapturedRun> run;
  // Filled in the handler and examined after it; past that check `run` is known to hold a value.
  std::optional<cli::CapturedRunError> failure;
  try {
    if (payload) {
      auto running = cli::run_captured(std::move(command), options.limit, caps, std::move(*payload));
      run = co_await std::move(running);
    } else {
      auto running = cli::run_captured(std::move(command), options.limit, caps);
      run = co_await std::move(running);
    }
  } catch (const cli::CapturedRunError& e) {
    failure = e;
  }
  if (failure) {
    using Kind = cli::CapturedRunError::Kind;
    if (failure->kind() == Kind::TimedOut) {
      // Whole seconds, rounded down: a limit of 1500ms is logged and thrown as 1s.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
      tessarine::emit_log(log, LogLevel::Error, fmt::format("{} timed out after {}s", label, seconds));
      throw TessarineError::timed_out(seconds);
    }
    // Starting or waiting for ssh failed (the streams keep their tails, so
    // no other failure is left).
    throw TessarineError::ssh_launch(os_error_text(failure->os_error()));
  }

  // Trimmed once here, so the log line and the exception carry the same text; standard output
  // below is left untrimmed.
  const std::string err(text::trim_white_space(text::utf8_lossy(run->err)));
  if (!run->status.success()) {
    const int code = run->status.code_or_minus_one();
    tessarine::emit_log(log, LogLevel::Error, fmt::format("{} exit={}: {}", label, code, err));
    throw TessarineError::command_exited(code, err);
  }
  if (log_success) tessarine::emit_log(log, LogLevel::Info, fmt::format("{} ok", label));
  co_return text::utf8_lossy(run->out);
}

}  // namespace core::control
