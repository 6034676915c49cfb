/*
 * Starts command-line runs as child processes, keeps their recent output and reports how each one
 * ended. A start records the run in a shared table, spawns the child and launches three tasks: one
 * reader per output stream and one that waits for the exit. The readers feed the run's buffer and
 * its broadcast channel, and the waiting task records the final status after them and wakes
 * whoever awaits it. Table entries are replaced under the table's mutex, never edited, so a state
 * once fetched can be read without a lock. The tasks share ownership of the table and the cancel
 * set, and so do not need the runner to stay alive.
 */
#include "core/cli/cli_runner.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/rt/child.hpp"
#include "core/rt/line_reader.hpp"
#include "core/uuid/uuid.hpp"

namespace core::cli {

namespace detail {

// One run's shared state. Never changed in place: a change builds a copy
// that shares the buffer, the channel and the completion notice.
struct RunStateInner {
  // Its output_lines stay empty here; the lines live in the buffer, and status() copies them into
  // the snapshot it hands out.
  RunSnapshot snapshot;
  // Empty until the child has been spawned, and for good when spawning failed. kill_run refuses a
  // run without it.
  std::optional<pid_t> pgid;
  std::shared_ptr<RunBuffer> buffer;
  rt::Broadcast<SharedChunk>::Sender output_tx;
  rt::Notify completed;
};

struct RunTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const RunStateInner>> runs;

  // The returned state stays valid after the lock is released, even if the entry is replaced or
  // evicted meanwhile. It is then an old view, so look the run up again to see a later status.
  std::shared_ptr<const RunStateInner> find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = runs.find(id);
    return it == runs.end() ? nullptr : it->second;
  }
};

// Ids of runs that were asked to stop. kill_run adds an id before it signals, and
// completion_waiter takes it out when the child has ended, which is how a death by signal is told
// apart from a failure.
struct CancelSet {
  std::mutex mu;
  std::set<std::string> ids;

  void insert(const std::string& id) {
    std::lock_guard lock(mu);
    ids.insert(id);
  }
  bool remove(const std::string& id) {
    std::lock_guard lock(mu);
    return ids.erase(id) > 0;
  }
};

}  // namespace detail

using detail::RunStateInner;

namespace {

constexpr std::size_t kOutputCapacity = 256;

// How long the end of a run waits for its last lines after the process has
// exited. A child that leaves a daemon holding the pipes open gets no more.
constexpr auto kDrainLimit = std::chrono::milliseconds(250);

// The two output streams of one run still being read.
struct OpenStreams {
  std::mutex mu;
  // Must equal the number of read_stream tasks that start() launches with this object, since each
  // of them closes one.
  int open = 2;
  rt::Notify drained;

  void close_one() {
    std::lock_guard lock(mu);
    if (--open == 0) drained.notify_waiters();
  }
  // Waits until both streams reached their end, at most `limit`.
  rt::Task<void> wait_drained(rt::Duration limit) {
    std::optional<rt::Notify::Waiter> waiter;
    {
      std::lock_guard lock(mu);
      // The waiter is registered under the same lock that close_one takes, so the last stream
      // cannot close between the check and the registration and leave this waiting for the full
      // limit. With both streams already closed there is no wait at all.
      if (open > 0) waiter.emplace(drained.waiter());
    }
    if (waiter) co_await rt::with_timeout(limit, waiter->wait());
  }
};

std::string path_text(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

// Reads one stream to its end, keeping and broadcasting every line. Lines
// are taken a read at a time, so a fast producer costs one lock and one
// wake-up per read rather than per line.
rt::Task<void> read_stream(rt::UniqueFd fd, std::shared_ptr<RunBuffer> buffer, rt::Broadcast<SharedChunk>::Sender tx,
                           OutputStream stream, std::shared_ptr<OpenStreams> streams) {
  // The arguments are taken by value because the task outlives the call that spawned it;
  // references would dangle.
  rt::LineReader reader(std::move(fd));
  std::vector<std::string> lines;
  std::vector<SharedChunk> chunks;
  while (co_await reader.next_lines(lines)) {
    for (auto& line : lines) {
      // Bytes that are not valid UTF-8 are replaced here, once, so the buffer and the subscribers
      // hold the same text.
      if (!text::is_utf8(line)) line = text::utf8_lossy(line);
      chunks.push_back(std::make_shared<const OutputChunk>(OutputChunk{std::move(line), stream}));
    }
    // Stored before it is broadcast, so a line a subscriber has received has already been through
    // the buffer. A caller that subscribes first and then asks for the status therefore has no gap
    // between the two, though a line may turn up in both.
    buffer->append_all(chunks);
    tx.send_all(chunks);
    lines.clear();
    chunks.clear();
  }
  streams->close_one();
}

// A clean exit wins over a cancel request: a run that still finishes with success after the signal
// counts as succeeded. Otherwise the request decides, so exit code 3 gives Cancelled with 3 if a
// stop was asked for, and a failure reading "lunaric exited 3" if not.
Status decide_status(const std::optional<rt::ExitStatus>& exit, const std::string& wait_error, bool cancel_requested) {
  if (!exit) {
    if (cancel_requested) return {Status::Cancelled{std::nullopt}};
    return {Status::Failed{fmt::format("wait failed: {}", wait_error), std::nullopt}};
  }
  if (exit->success()) return {Status::Succeeded{0}};
  int code = exit->code_or_minus_one();
  if (cancel_requested) return {Status::Cancelled{code}};
  return {Status::Failed{fmt::format("lunaric exited {}", code), code}};
}

// Waits for the child's end and records it once its last lines are read
// (or the drain limit has passed), so whoever waits for the end sees them.
rt::Task<void> completion_waiter(rt::Child child, std::string run_id, std::shared_ptr<detail::RunTable> runs,
                                 std::shared_ptr<detail::CancelSet> cancel, std::shared_ptr<OpenStreams> streams) {
  std::optional<rt::ExitStatus> exit;
  std::string wait_error;
  try {
    exit = co_await child.wait();
  } catch (const std::system_error& e) {
    wait_error = os_error_text(e.code().value());
  }
  co_await streams->wait_drained(kDrainLimit);
  // Taken out whatever the outcome, so that the set does not keep the ids of ended runs.
  bool cancelled = cancel->remove(run_id);
  mark_terminal_in_map(*runs, run_id, decide_status(exit, wait_error, cancelled));
}

// Kills the group when the run is still running after the grace period.
rt::Task<void> escalate(std::string run_id, rt::Duration grace, std::shared_ptr<detail::RunTable> runs, pid_t pgid) {
  co_await rt::sleep_for(grace);
  // Looked up afresh after the sleep, because the state from before it would still say running. A
  // run that has ended or been evicted in the meantime is left alone.
  auto run = runs->find(run_id);
  if (run && run->snapshot.status.is_running()) ::kill(-pgid, SIGKILL);
}

}  // namespace

// Swaps in a finished copy of the run and then wakes those waiting for it. An id no longer in the
// table is ignored.
void mark_terminal_in_map(detail::RunTable& runs, const std::string& run_id, Status status) {
  std::shared_ptr<const RunStateInner> updated;
  {
    std::lock_guard lock(runs.mu);
    auto it = runs.runs.find(run_id);
    if (it == runs.runs.end()) return;
    auto copy = std::make_shared<RunStateInner>(*it->second);
    copy->snapshot.status = std::move(status);
    copy->snapshot.finished_at = time::now();
    it->second = copy;
    updated = std::move(copy);
  }
  // The new status is already in the table, so a woken waiter that looks the run up finds it
  // finished. Notifying after the lock is released keeps waiters from running into it. The notice
  // is copied because the state is const; the copy reaches the same waiters.
  auto completed = updated->completed;
  completed.notify_waiters();
}

CliRunner::CliRunner(std::filesystem::path binary, std::size_t max_runs, std::size_t max_lines_per_run)
    : runs_(std::make_shared<detail::RunTable>()),
      cancel_requested_(std::make_shared<detail::CancelSet>()),
      binary_(std::move(binary)),
      max_runs_(max_runs),
      max_lines_per_run_(max_lines_per_run) {}

std::shared_ptr<CliRunner> CliRunner::create(std::filesystem::path binary) {
  // At most 50 runs are kept before finished ones are evicted, each with its last 5000 lines.
  return with_caps(std::move(binary), 50, 5000);
}

std::shared_ptr<CliRunner> CliRunner::with_caps(std::filesystem::path binary, std::size_t max_runs,
                                                std::size_t max_lines_per_run) {
  return std::make_shared<CliRunner>(std::move(binary), max_runs, max_lines_per_run);
}

std::filesystem::path CliRunner::binary() const {
  std::shared_lock lock(binary_mu_);
  return binary_;
}

void CliRunner::set_binary(std::filesystem::path binary) {
  std::unique_lock lock(binary_mu_);
  binary_ = std::move(binary);
}

void CliRunner::set_default_env(EnvMap env) {
  std::unique_lock lock(env_mu_);
  default_env_ = std::move(env);
}

EnvMap CliRunner::default_env_snapshot() const {
  std::shared_lock lock(env_mu_);
  return default_env_;
}

std::size_t CliRunner::run_count() const {
  std::lock_guard lock(runs_->mu);
  return runs_->runs.size();
}

EnvMap CliRunner::child_env_additions(const EnvMap& env) const {
  // The user's defaults never override what the application itself was
  // started with; the caller's variables override both.
  EnvMap additions;
  // Works on a copy of the defaults, so the environment lock is not held during the loop.
  for (auto& [name, value] : default_env_snapshot())
    if (!std::getenv(name.c_str())) additions[name] = value;
  for (auto& [name, value] : env) additions[name] = value;
  return additions;
}

// Makes room for one new run by dropping the finished run with the earliest finish time. Running
// ones are skipped, so the cap is soft: with a cap of 50 and 50 runs still going, nothing is
// dropped and the table grows to 51.
void CliRunner::evict_oldest_terminal_if_full() {
  std::lock_guard lock(runs_->mu);
  if (runs_->runs.size() < max_runs_) return;
  auto victim = runs_->runs.end();
  for (auto it = runs_->runs.begin(); it != runs_->runs.end(); ++it) {
    const auto& snap = it->second->snapshot;
    if (snap.status.is_running()) continue;
    if (victim == runs_->runs.end()) {
      victim = it;
      continue;
    }
    const auto& best = victim->second->snapshot.finished_at;
    // A finished run without a finish time counts as later than any time.
    if (snap.finished_at && (!best || *snap.finished_at < *best)) victim = it;
  }
  if (victim != runs_->runs.end()) runs_->runs.erase(victim);
}

// A bad directory or a missing absolute binary throws before anything is recorded. Once the run is
// in the table, a failed spawn is not thrown: the id is returned and the run's status carries the
// error.
std::string CliRunner::start(std::vector<std::string> args, const std::filesystem::path& cwd,
                             std::optional<std::string> project_name, const EnvMap& env) {
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    throw CliError(fmt::format("cwd '{}' does not exist or is not a directory", path_text(cwd)));
  auto program = binary();
  struct stat st;
  // Only an absolute path can be checked here; a bare name such as "lunaric" is left for the spawn
  // to resolve.
  if (program.is_absolute() && ::stat(program.c_str(), &st) != 0)
    throw CliError(fmt::format("lunaric binary '{}' does not exist", path_text(program)));

  evict_oldest_terminal_if_full();

  std::string run_id = uuid::new_v4();
  auto state = std::make_shared<RunStateInner>(RunStateInner{
      .snapshot = RunSnapshot{.run_id = run_id,
                              .project_name = std::move(project_name),
                              .cwd = cwd,
                              .args = args,
                              .status = Status::running(),
                              .started_at = time::now(),
                              .finished_at = std::nullopt,
                              .output_lines = {},
                              .dropped_from_head = 0},
      .pgid = std::nullopt,
      .buffer = std::make_shared<RunBuffer>(max_lines_per_run_),
      .output_tx = rt::Broadcast<SharedChunk>::channel(kOutputCapacity),
      .completed = rt::Notify(),
  });
  {
    std::lock_guard lock(runs_->mu);
    // Recorded before the spawn, so that a spawn failure has an entry to be written to.
    runs_->runs[run_id] = state;
  }

  rt::ChildSpec command{.program = program, .args = std::move(args), .cwd = cwd};
  for (auto& [name, value] : child_env_additions(env)) command.env.emplace_back(name, value);
  std::optional<rt::Child> child;
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    mark_terminal(run_id, {Status::Failed{fmt::format("failed to spawn lunaric: {}", os_error_text(e.code().value())),
                                          std::nullopt}});
    return run_id;
  }

  {
    std::lock_guard lock(runs_->mu);
    auto it = runs_->runs.find(run_id);
    if (it != runs_->runs.end()) {
      // The copy shares the buffer and channel with `state`, so the readers below can go on using
      // `state` although it is no longer the table's entry.
      auto copy = std::make_shared<RunStateInner>(*it->second);
      copy->pgid = child->pid();
      it->second = std::move(copy);
    }
  }

  auto streams = std::make_shared<OpenStreams>();
  // Both pipes must be taken before the child is moved into completion_waiter two lines down.
  rt::spawn(read_stream(child->take_stdout(), state->buffer, state->output_tx, OutputStream::Stdout, streams));
  rt::spawn(read_stream(child->take_stderr(), state->buffer, state->output_tx, OutputStream::Stderr, streams));
  rt::spawn(completion_waiter(std::move(*child), run_id, runs_, cancel_requested_, streams));
  return run_id;
}

std::optional<OutputReceiver> CliRunner::subscribe(const std::string& run_id) const {
  auto run = runs_->find(run_id);
  if (!run) return std::nullopt;
  return run->output_tx.subscribe();
}

std::optional<RunSnapshot> CliRunner::status(const std::string& run_id) const {
  auto run = runs_->find(run_id);
  if (!run) return std::nullopt;
  // The buffer is read after the run was looked up. Since an end is recorded only after the output
  // was drained or the drain limit passed, a finished status comes with the lines read up to then.
  auto kept = run->buffer->snapshot();
  RunSnapshot snap = run->snapshot;
  snap.output_lines = std::move(kept.lines);
  snap.dropped_from_head = kept.dropped_from_head;
  return snap;
}

rt::Task<std::optional<RunSnapshot>> CliRunner::await_completion(std::string run_id, rt::Duration limit) const {
  std::optional<rt::Notify::Waiter> waiter;
  {
    std::lock_guard lock(runs_->mu);
    auto it = runs_->runs.find(run_id);
    if (it == runs_->runs.end()) co_return std::nullopt;
    // Taken under the table's lock: an end recorded after this point
    // always wakes the waiter.
    if (it->second->snapshot.status.is_running()) waiter.emplace(it->second->completed.waiter());
  }
  if (waiter) co_await rt::with_timeout(limit, waiter->wait());
  // Read again after the wait. If the limit ran out first, the snapshot still says running; if the
  // run was evicted meanwhile, the result is nullopt.
  co_return status(run_id);
}

// Asks the run's process group to stop with SIGINT and schedules a SIGKILL for after the grace
// period. Returns false for a run that is unknown, finished or not spawned yet; true means only
// that the stop was requested, and the end shows up later in the status.
bool CliRunner::kill_run(const std::string& run_id, rt::Duration grace) {
  auto run = runs_->find(run_id);
  if (!run || !run->snapshot.status.is_running() || !run->pgid) return false;
  pid_t pgid = *run->pgid;
  // Noted before the signal goes out, because the child may die at once and completion_waiter
  // would otherwise record a failure.
  cancel_requested_->insert(run_id);
  // ESRCH means the group is already gone, which is what the caller wanted, so it is no error.
  if (::kill(-pgid, SIGINT) != 0 && errno != ESRCH) {
    // Saved first, since the calls that follow may change errno.
    int err = errno;
    cancel_requested_->remove(run_id);
    throw CliError(fmt::format("kill SIGINT pgid {}: {}", pgid, os_error_text(err)));
  }
  rt::spawn(escalate(run_id, grace, runs_, pgid));
  return true;
}

void CliRunner::mark_terminal(const std::string& run_id, Status status) {
  mark_terminal_in_map(*runs_, run_id, std::move(status));
}

}  // namespace core::cli
