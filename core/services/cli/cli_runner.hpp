// Runs the product CLI as child processes and keeps a table of the runs.
//
// Each run gets a run id (a random UUID), runs in its own process group with
// piped standard output and error, keeps its last `max_lines_per_run` lines
// and broadcasts every line as an OutputChunk (capacity 256), shared by the
// buffer and every subscriber. A subscriber that keeps up gets every line,
// however fast the child prints: the reader waits for it briefly rather
// than push out lines it has not taken (rt::Broadcast::send_many); one that
// falls behind loses the oldest lines and is told how many. A line longer
// than rt::LineReader::kMaxLineBytes arrives in pieces. The table keeps
// up to `max_runs` runs: a full table evicts the finished run that finished
// earliest; running runs are never evicted. Lines that are not valid UTF-8
// are kept with U+FFFD in place of the bad bytes.
//
// A run's end is recorded once its process has exited and both streams are
// read to their end, or 250 ms after the exit when a descendant keeps them
// open: whoever waits for the end sees every line written before the exit.
//
// A run's record is never changed in place: a change replaces the table entry
// with a new copy, so a holder of an older copy keeps seeing that copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/services/cli/run_buffer.hpp"
#include "core/services/cli/status.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/notify.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::cli {

// A failure of `start` or `kill_run`; what() is the text shown to the user.
class CliError : public core::Error {
 public:
  using core::Error::Error;
};

using OutputReceiver = rt::Broadcast<SharedChunk>::Receiver;

struct RunSnapshot {
  std::string run_id;
  std::optional<std::string> project_name;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  Status status = Status::running();
  time::UtcTime started_at;
  std::optional<time::UtcTime> finished_at;
  // Filled only in copies returned by status(): the kept lines, oldest first.
  std::vector<std::string> output_lines;
  std::uint64_t dropped_from_head = 0;
};

using EnvMap = std::map<std::string, std::string>;

// A started run with a receiver subscribed before the run could print.
struct StartedRun {
  std::string run_id;
  OutputReceiver output;
};

namespace detail {
struct RunStateInner;
struct RunTable;
struct CancelSet;
}  // namespace detail

class CliRunner {
 public:
  // `max_runs` 50 and `max_lines_per_run` 5000.
  static std::shared_ptr<CliRunner> create(std::filesystem::path binary);
  static std::shared_ptr<CliRunner> with_caps(std::filesystem::path binary, std::size_t max_runs,
                                              std::size_t max_lines_per_run);

  std::filesystem::path binary() const;
  // Later starts use the new path; running runs are not affected.
  void set_binary(std::filesystem::path binary);
  // Replaces the whole default environment (the user's CLI overrides).
  void set_default_env(EnvMap env);
  EnvMap default_env_snapshot() const;

  std::size_t max_runs() const { return max_runs_; }
  std::size_t max_lines_per_run() const { return max_lines_per_run_; }

  // Starts a run and returns its id at once. Throws CliError when `cwd` is
  // not a directory, an absolute binary does not exist, or the spawn fails
  // ("failed to spawn lunaric: {os error}", e.g. a bare name not on the
  // child's PATH); nothing is registered then.
  std::string start(std::vector<std::string> args, const std::filesystem::path& cwd,
                    std::optional<std::string> project_name, const EnvMap& env);

  // As `start`, with a receiver of every line the run prints, from its first.
  StartedRun start_subscribed(std::vector<std::string> args, const std::filesystem::path& cwd,
                              std::optional<std::string> project_name, const EnvMap& env);

  // A receiver of the run's lines from now on: exactly those kept after
  // this call (`status()` shows the ones kept before it). nullopt for an
  // unknown or ended run. The receiver sees the channel close once the run
  // has ended.
  std::optional<OutputReceiver> subscribe(const std::string& run_id) const;

  // A copy of the run with its kept output; nullopt for an unknown run.
  std::optional<RunSnapshot> status(const std::string& run_id) const;

  // Waits until the run has ended or `limit` has passed, then returns
  // status(); nullopt at once for an unknown run. A limit of rt::kNoLimit or
  // more waits without limit.
  rt::Task<std::optional<RunSnapshot>> await_completion(std::string run_id, rt::Duration limit) const;

  // Asks a running run to stop: SIGINT to its process group, then SIGKILL
  // after `grace` if it still runs. False when there is nothing to signal.
  // Throws CliError "kill SIGINT pgid {}: {}" when the signal fails.
  bool kill_run(const std::string& run_id, rt::Duration grace);

  // Ends every run still running, for the program's exit: SIGTERM to each
  // one's process group, then SIGKILL to the groups that still hold a live
  // process after `grace`. Returns once none of those processes is left (a
  // zombie counts as gone) or `grace` plus kTerminateBound has passed. The
  // runs end as Cancelled (Succeeded when the CLI exits 0 on SIGTERM), as
  // recorded by the runtime while it runs. Blocks the calling thread and
  // needs nothing from the runtime: for the main thread at exit, never for
  // a task.
  void terminate_live_runs(rt::Duration grace);
  static constexpr rt::Duration kTerminateBound = std::chrono::seconds(1);

  // Records a run's end.
  void mark_terminal(const std::string& run_id, Status status);

  // Number of runs in the table.
  std::size_t run_count() const;

  CliRunner(std::filesystem::path binary, std::size_t max_runs, std::size_t max_lines_per_run);

 private:
  std::string start_run(std::vector<std::string> args, const std::filesystem::path& cwd,
                        std::optional<std::string> project_name, const EnvMap& env,
                        std::optional<OutputReceiver>* subscribed);
  void evict_oldest_terminal_if_full();
  EnvMap child_env_additions(const EnvMap& env) const;

  std::shared_ptr<detail::RunTable> runs_;
  std::shared_ptr<detail::CancelSet> cancel_requested_;
  mutable std::shared_mutex binary_mu_;
  std::filesystem::path binary_;
  mutable std::shared_mutex env_mu_;
  EnvMap default_env_;
  std::size_t max_runs_;
  std::size_t max_lines_per_run_;
};

// Records a run's end in `runs`: a new copy with `status` and finished_at,
// then wakes every task waiting for the run. Does nothing for an evicted run.
void mark_terminal_in_map(detail::RunTable& runs, const std::string& run_id, Status status);

}  // namespace core::cli
