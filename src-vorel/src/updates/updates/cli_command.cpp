/*
 * Runs a CLI command for an update and streams its output line by line to the page and the event
 * log, returning nothing on success or a failure text. Two reader tasks drain stdout and stderr
 * while the command waits for the child under a time limit; a oneshot from each reader reports the
 * end of its pipe, and a shared flag tells a reader to discard what still comes. A child that
 * overruns is killed with its process group, and a pipe still open after the exit is given up
 * after a grace time.
 */
#include "updates/updates/cli_command.hpp"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "core/foundation/rt/oneshot.hpp"
#include "core/services/settings/settings_file.hpp"
#include "foundation/pal/fs_paths.hpp"

namespace app::updates {

namespace rt = core::rt;
using core::models::LogCategory;
using core::models::LogLevel;

namespace {

// Guards limits_now, which may be set while a run reads it.
std::mutex limits_mu;
CliCommandLimits limits_now;

// Set once the run has stopped waiting for a pipe: its later lines go nowhere.
struct ReaderState {
  // Atomic because the command sets it while the reader task may be running. Both hold it through
  // a shared_ptr, since a reader can outlive the command.
  std::atomic<bool> dropping{false};
};

// Reads one pipe to its end, forwarding each line until told to drop them.
// Signals `done` at the end of the pipe (or at a read error).
rt::Task<void> read_pipe(vorel::App app, rt::UniqueFd fd, std::string stream,
                         std::shared_ptr<core::events_ring::EventsRing> events, std::uint32_t run_id,
                         Component component, std::shared_ptr<ReaderState> state, rt::OneshotSender<bool> done) {
  rt::LineReader reader(std::move(fd), kReadChunk, kMaxLineBytes);
  for (;;) {
    auto reading = reader.next_line();
    std::optional<std::string> line = co_await std::move(reading);
    if (!line) break;
    // Discarded lines are still read: if the loop stopped here, a process that keeps writing would
    // block on a full pipe or be hit by its closing.
    if (state->dropping.load()) continue;
    // The page and the log carry text, so invalid bytes are replaced before either sees the line.
    std::string text = core::text::utf8_lossy(*line);
    log_update_line(*events, component, stream, text);
    emit_update_line(app, run_id, stream, text);
  }
  done.send(true);
}

// For the log entry only, so arguments are not quoted; the child receives the vector itself.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// A process ended by a signal has no exit code and gives "exit None".
std::string exit_text(const rt::ExitStatus& status) {
  return status.code ? fmt::format("exit Some({})", *status.code) : std::string("exit None");
}

}  // namespace

void set_cli_command_limits(CliCommandLimits limits) {
  std::lock_guard lock(limits_mu);
  limits_now = limits;
}

CliCommandLimits cli_command_limits() {
  std::lock_guard lock(limits_mu);
  return limits_now;
}

rt::Task<std::optional<std::string>> spawn_cli_command(vorel::App app, std::filesystem::path program,
                                                       std::vector<std::string> args,
                                                       std::shared_ptr<core::events_ring::EventsRing> events,
                                                       std::uint32_t run_id, Component component) {
  // Copied once, so a change of the limits during the run does not affect it.
  const auto limits = cli_command_limits();
  events->emit(LogCategory::Updates, LogLevel::Info,
               fmt::format("spawn {} {} (run_id={}, component={})", program.string(), join_args(args), run_id,
                           title_name(component)));

  rt::ChildSpec command{.program = program, .args = args, .in = rt::Stdio::Inherit};
  namespace cs = core::settings;
  for (auto& [name, value] : cs::env_overrides_not_in_process_env(cs::persisted_cli_overrides(pal::FsPaths().config_dir())))
    command.env.emplace_back(name, value);

  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    // The text goes to the log and the page here and is also returned, so the caller can fail the
    // run with it.
    std::string text = fmt::format("spawn failed: {}", core::os_error_text(e.code().value()));
    events->emit(LogCategory::Updates, LogLevel::Error, text);
    core::log_line("lunaric-desktop", fmt::format("update spawn failed: {}", text));
    emit_update_line(app, run_id, "stderr", text);
    co_return text;
  }

  auto out_state = std::make_shared<ReaderState>();
  auto err_state = std::make_shared<ReaderState>();
  auto [out_tx, out_rx] = rt::oneshot<bool>();
  auto [err_tx, err_rx] = rt::oneshot<bool>();
  // Both readers start before the wait below. Otherwise a child that fills a pipe would block and
  // never exit.
  rt::spawn(read_pipe(app, child->take_stdout(), "stdout", events, run_id, component, out_state, std::move(out_tx)));
  rt::spawn(read_pipe(app, child->take_stderr(), "stderr", events, run_id, component, err_state, std::move(err_tx)));

  std::optional<rt::ExitStatus> status;
  std::optional<std::string> wait_failure;
  try {
    auto waiting = rt::with_timeout(limits.run_limit, child->wait());
    status = co_await std::move(waiting);
  } catch (const std::system_error& e) {
    wait_failure = fmt::format("waiting for the CLI failed: {}", core::os_error_text(e.code().value()));
  }
  if (wait_failure) co_return wait_failure;  // the readers finish by themselves
  if (!status) {
    // The whole group is killed, so processes the CLI started there end with it. The wait that
    // follows collects the child but is bounded as well.
    child->signal_group(SIGKILL);
    auto reaping = rt::with_timeout(limits.reader_grace, child->wait());
    co_await std::move(reaping);
    // Set before returning, so that leftover output does not follow the run's failure text.
    out_state->dropping.store(true);
    err_state->dropping.store(true);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.run_limit).count();
    co_return fmt::format("{} did not finish within {}s; it was stopped", program.string(), seconds);
  }

  // Each pipe in turn gets the grace time to reach its end.
  const std::pair<rt::OneshotReceiver<bool>*, ReaderState*> readers[] = {{&out_rx, out_state.get()},
                                                                        {&err_rx, err_state.get()}};
  // The graces add up: with 2 s each, two pipes held open delay the result by about 4 s. While
  // stdout is awaited, the stderr reader goes on, so it often has finished by its turn.
  for (auto [rx, reader] : readers) {
    auto ending = rt::with_timeout(limits.reader_grace, rx->recv());
    auto ended = co_await std::move(ending);
    if (ended) continue;
    reader->dropping.store(true);
    events->emit(LogCategory::Updates, LogLevel::Warn,
                 fmt::format("output reader still open {}s after exit (run_id={}, component={}); a child may hold "
                             "the cli's stdout/stderr, trailing lines dropped",
                             std::chrono::duration_cast<std::chrono::seconds>(limits.reader_grace).count(), run_id,
                             title_name(component)));
  }
  // An abandoned pipe does not change the outcome; only the exit status decides it.
  if (status->success()) co_return std::nullopt;
  co_return exit_text(*status);
}

}  // namespace app::updates
