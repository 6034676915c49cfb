// One product CLI command of an update run: started without a shell, its two
// output pipes read to their end and forwarded line by line to the page
// (update-output:{run_id}) and the event log, its end awaited on the async
// runtime (no runtime thread and none of the blocking pool is held while it
// runs).
//
//   auto failure = co_await spawn_cli_command(app, cli, {"upgrade", "--no-tui"}, events, 4, Component::Cli);
//   if (failure) ...   // "spawn failed: {}", "exit Some(3)", "exit None", ...
//
// Output is taken as it comes: each pipe is read through an 8 KiB buffer, a
// line ends at a line feed (it and a carriage return before it removed), a
// line longer than 64 KiB reaches the page as 64 KiB pieces, and bytes that
// are not UTF-8 become U+FFFD, so no output can stop the reading and leave
// the CLI blocked on a full pipe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "updates/updates/update_log.hpp"
#include "vorel/app/app.hpp"

namespace app::updates {

inline constexpr std::size_t kReadChunk = 8 * 1024;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

struct CliCommandLimits {
  // How long each pipe may stay open after the CLI has exited (a background
  // child that inherited it); later lines are dropped.
  core::rt::Duration reader_grace = std::chrono::seconds(2);
  // The longest a CLI command may run; at the limit its process group gets
  // SIGKILL and the run fails.
  core::rt::Duration run_limit = std::chrono::hours(6);
};

// The limits every run uses from now on (tests shorten them) and the current ones.
void set_cli_command_limits(CliCommandLimits limits);
CliCommandLimits cli_command_limits();

// Runs `program` with `args`: standard input, working directory and
// environment the application's own, plus the CLI environment overrides
// stored by the Settings that the environment does not set. Logs
// "spawn {program} {args} (run_id={}, component={})" first. Nothing on
// success; otherwise the failure text:
//   "spawn failed: {os error}"   (also logged, printed and sent as a stderr line)
//   "exit Some({code})", "exit None" (ended by a signal)
//   "waiting for the CLI failed: {os error}"
//   "{program} did not finish within {n}s; it was stopped"
// A pipe still open 2 s after the exit is logged (warn) as
// "output reader still open 2s after exit (run_id={}, component={}); a child
// may hold the cli's stdout/stderr, trailing lines dropped"; the pipe is
// still read to its end, its lines dropped.
core::rt::Task<std::optional<std::string>> spawn_cli_command(vorel::App app, std::filesystem::path program,
                                                             std::vector<std::string> args,
                                                             std::shared_ptr<core::events_ring::EventsRing> events,
                                                             std::uint32_t run_id, Component component);

}  // namespace app::updates
