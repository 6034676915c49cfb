#include "core/services/cli/cli_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::cli {

namespace detail {

// One run's shared state. Never changed in place: a change builds a copy
// that shares the buffer, the channel and the completion notice.
struct RunStateInner {
  RunSnapshot snapshot;
  std::optional<pid_t> pgid;
  std::shared_ptr<RunBuffer> buffer;
  // Dropped from the copy that records the end, so the channel closes once
  // the readers are done with it.
  std::optional<rt::Broadcast<SharedChunk>::Sender> output_tx;
  rt::Notify completed;
};

struct RunTable {
  std::mutex mu;
  // Held from a run's spawn until its group is in the table, so that
  // terminate_live_runs never misses a child that is already running.
  std::mutex spawning;
  std::map<std::string, std::shared_ptr<const RunStateInner>> runs;

  std::shared_ptr<const RunStateInner> find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = runs.find(id);
    return it == runs.end() ? nullptr : it->second;
  }
};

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

// How often terminate_live_runs looks whether the groups are gone.
constexpr auto kTerminatePoll = std::chrono::milliseconds(10);

// The two output streams of one run still being read.
struct OpenStreams {
  std::mutex mu;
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
      if (open > 0) waiter.emplace(drained.waiter());
    }
    if (waiter) co_await rt::with_timeout(limit, waiter->wait());
  }
};

std::string path_text(const std::filesystem::path& p) { return text::utf8_lossy(p.native()); }

// Lines handed on together: as many as the channel holds, so that a
// subscriber that keeps up takes a step at a time.
constexpr std::size_t kStep = kOutputCapacity;

// What a pipe of a run may hold: a child writing while its reader waits for
// a subscriber (or for a thread) goes on for this long before it blocks.
constexpr int kPipeBytes = 1 << 20;

// One read takes at most this much of a pipe.
constexpr std::size_t kReadBytes = 256 * 1024;

// Copies `bytes` to `to` a word at a time; true when they are all ASCII.
// Most lines of most programs are, and then they need no closer look.
bool copy_ascii(char* to, std::string_view bytes) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    std::memcpy(to + i, &word, 8);
    seen |= word;
  }
  for (; i < bytes.size(); ++i) {
    to[i] = bytes[i];
    seen |= static_cast<unsigned char>(bytes[i]);
  }
  return (seen & 0x8080808080808080ull) == 0;
}

// Makes the chunks of a step of lines in one allocation: the chunks, then
// their text. The shared chunks handed out point into it and share its
// count, so a step costs one allocation rather than three per line.
class ChunkMaker {
 public:
  explicit ChunkMaker(OutputStream stream) : stream_(stream) {}

  // The chunks of `lines` (UTF-8 kept as is, anything else with U+FFFD in
  // place of the bad bytes), appended to `out`; returns their owner.
  std::shared_ptr<const void> make(std::span<const std::string_view> lines, std::vector<SharedChunk>& out) {
    std::size_t bytes = 0;
    for (auto line : lines) bytes += line.size();
    Block block(lines.size(), bytes);
    char* text = block.text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      // A line that is not UTF-8 changes size when repaired: start over.
      if (!copy_ascii(text, line) && !text::is_utf8(line)) return make_repaired(lines, out);
      new (block.chunks + i) OutputChunk{std::string_view(text, line.size()), stream_};
      text += line.size();
    }
    return block.hand_out(out);
  }

 private:
  // Room for `lines` chunks (aligned) followed by `bytes` of text.
  struct Block {
    Block(std::size_t lines, std::size_t bytes) : lines(lines) {
      std::size_t head = lines * sizeof(OutputChunk);
      std::size_t space = head + bytes + alignof(OutputChunk);
      storage = std::make_shared_for_overwrite<std::byte[]>(space);
      void* start = storage.get();
      std::align(alignof(OutputChunk), head, start, space);
      chunks = static_cast<OutputChunk*>(start);
      text = reinterpret_cast<char*>(chunks + lines);
    }
    // The chunks made, as shared chunks appended to `out`.
    std::shared_ptr<const void> hand_out(std::vector<SharedChunk>& out) {
      for (std::size_t i = 0; i < lines; ++i) out.emplace_back(storage, chunks + i);
      return storage;
    }
    std::size_t lines;
    std::shared_ptr<std::byte[]> storage;
    OutputChunk* chunks;
    char* text;
  };

  std::shared_ptr<const void> make_repaired(std::span<const std::string_view> lines, std::vector<SharedChunk>& out) {
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    std::size_t bytes = 0;
    for (auto line : lines) {
      texts.push_back(text::utf8_lossy(line));
      bytes += texts.back().size();
    }
    Block block(lines.size(), bytes);
    char* text = block.text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::memcpy(text, texts[i].data(), texts[i].size());
      new (block.chunks + i) OutputChunk{std::string_view(text, texts[i].size()), stream_};
      text += texts[i].size();
    }
    return block.hand_out(out);
  }

  OutputStream stream_;
};

// Reads one stream to its end, keeping and broadcasting every line. Lines
// are taken a read at a time and handed on a step at a time: one
// allocation, one lock of the buffer and one wake-up of the subscribers per
// step rather than per line. A subscriber that keeps up is waited for
// (briefly: see Broadcast::send_many) rather than passed over, and runs on
// this task's thread when it does, so a step changes hands without a
// thread switch.
rt::Task<void> read_stream(rt::UniqueFd fd, std::shared_ptr<RunBuffer> buffer, rt::Broadcast<SharedChunk>::Sender tx,
                           OutputStream stream, std::shared_ptr<OpenStreams> streams) {
  ::fcntl(fd.get(), F_SETPIPE_SZ, kPipeBytes);  // a larger pipe where allowed; the default otherwise
  rt::LineReader reader(std::move(fd), kReadBytes);
  ChunkMaker maker(stream);
  std::vector<std::string_view> lines;
  std::vector<SharedChunk> chunks;
  while (co_await reader.next_line_views(lines)) {
    for (std::size_t first = 0; first < lines.size(); first += kStep) {
      std::size_t n = std::min(kStep, lines.size() - first);
      chunks.clear();
      auto owner = maker.make(std::span(lines).subspan(first, n), chunks);
      // Kept as they go out, under the channel's lock: a subscriber gets
      // exactly the lines kept after it subscribed, none twice, none lost.
      const OutputChunk* step = chunks.front().get();
      co_await tx.send_many(std::span(chunks), [&](std::size_t from, std::size_t count) {
        buffer->append_block(owner, std::span(step + from, count));
      });
      // The views stay valid: the reader is not called meanwhile.
    }
    lines.clear();
  }
  streams->close_one();
}

// Whether a process of group `pgid` is still alive; a zombie counts as
// ended (nothing may reap it where no init does).
bool group_has_live_process(pid_t pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool live = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[sizeof "/proc//stat" + sizeof e->d_name];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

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
  bool cancelled = cancel->remove(run_id);
  mark_terminal_in_map(*runs, run_id, decide_status(exit, wait_error, cancelled));
}

// Kills the group when the run is still running after the grace period.
rt::Task<void> escalate(std::string run_id, rt::Duration grace, std::shared_ptr<detail::RunTable> runs, pid_t pgid) {
  co_await rt::sleep_for(grace);
  auto run = runs->find(run_id);
  if (run && run->snapshot.status.is_running()) ::kill(-pgid, SIGKILL);
}

}  // namespace

void mark_terminal_in_map(detail::RunTable& runs, const std::string& run_id, Status status) {
  std::shared_ptr<const RunStateInner> updated;
  {
    std::lock_guard lock(runs.mu);
    auto it = runs.runs.find(run_id);
    if (it == runs.runs.end()) return;
    auto copy = std::make_shared<RunStateInner>(*it->second);
    copy->snapshot.status = std::move(status);
    copy->snapshot.finished_at = time::now();
    copy->output_tx.reset();
    it->second = copy;
    updated = std::move(copy);
  }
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
  for (auto& [name, value] : default_env_snapshot())
    if (!std::getenv(name.c_str())) additions[name] = value;
  for (auto& [name, value] : env) additions[name] = value;
  return additions;
}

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

std::string CliRunner::start(std::vector<std::string> args, const std::filesystem::path& cwd,
                             std::optional<std::string> project_name, const EnvMap& env) {
  return start_run(std::move(args), cwd, std::move(project_name), env, nullptr);
}

StartedRun CliRunner::start_subscribed(std::vector<std::string> args, const std::filesystem::path& cwd,
                                       std::optional<std::string> project_name, const EnvMap& env) {
  std::optional<OutputReceiver> output;
  auto run_id = start_run(std::move(args), cwd, std::move(project_name), env, &output);
  return StartedRun{std::move(run_id), std::move(*output)};
}

std::string CliRunner::start_run(std::vector<std::string> args, const std::filesystem::path& cwd,
                                 std::optional<std::string> project_name, const EnvMap& env,
                                 std::optional<OutputReceiver>* subscribed) {
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    throw CliError(fmt::format("cwd '{}' does not exist or is not a directory", path_text(cwd)));
  auto program = binary();
  struct stat st;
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
    runs_->runs[run_id] = state;
  }

  rt::ChildSpec command{.program = program, .args = std::move(args), .cwd = cwd};
  for (auto& [name, value] : child_env_additions(env)) command.env.emplace_back(name, value);
  std::optional<rt::Child> child;
  std::unique_lock spawning(runs_->spawning);
  try {
    child.emplace(rt::Child::spawn(command));
  } catch (const std::system_error& e) {
    // Nothing ran: the caller gets the reason, and the table keeps no run
    // that never existed.
    {
      std::lock_guard lock(runs_->mu);
      runs_->runs.erase(run_id);
    }
    throw CliError(fmt::format("failed to spawn lunaric: {}", os_error_text(e.code().value())));
  }

  {
    std::lock_guard lock(runs_->mu);
    auto it = runs_->runs.find(run_id);
    if (it != runs_->runs.end()) {
      auto copy = std::make_shared<RunStateInner>(*it->second);
      copy->pgid = child->pid();
      it->second = std::move(copy);
    }
  }
  spawning.unlock();

  // Subscribed before the readers start: the subscriber gets the first line.
  if (subscribed) subscribed->emplace(state->output_tx->subscribe());
  auto streams = std::make_shared<OpenStreams>();
  rt::spawn(read_stream(child->take_stdout(), state->buffer, *state->output_tx, OutputStream::Stdout, streams));
  rt::spawn(read_stream(child->take_stderr(), state->buffer, *state->output_tx, OutputStream::Stderr, streams));
  rt::spawn(completion_waiter(std::move(*child), run_id, runs_, cancel_requested_, streams));
  return run_id;
}

std::optional<OutputReceiver> CliRunner::subscribe(const std::string& run_id) const {
  auto run = runs_->find(run_id);
  if (!run || !run->output_tx) return std::nullopt;
  return run->output_tx->subscribe();
}

std::optional<RunSnapshot> CliRunner::status(const std::string& run_id) const {
  auto run = runs_->find(run_id);
  if (!run) return std::nullopt;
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
  co_return status(run_id);
}

bool CliRunner::kill_run(const std::string& run_id, rt::Duration grace) {
  auto run = runs_->find(run_id);
  if (!run || !run->snapshot.status.is_running() || !run->pgid) return false;
  pid_t pgid = *run->pgid;
  cancel_requested_->insert(run_id);
  if (::kill(-pgid, SIGINT) != 0 && errno != ESRCH) {
    int err = errno;
    cancel_requested_->remove(run_id);
    throw CliError(fmt::format("kill SIGINT pgid {}: {}", pgid, os_error_text(err)));
  }
  rt::spawn(escalate(run_id, grace, runs_, pgid));
  return true;
}

void CliRunner::terminate_live_runs(rt::Duration grace) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, pid_t>> live;
  {
    std::scoped_lock lock(runs_->spawning, runs_->mu);
    for (auto& [id, run] : runs_->runs)
      if (run->snapshot.status.is_running() && run->pgid) live.emplace_back(id, *run->pgid);
  }
  std::vector<pid_t> groups;
  for (auto& [id, pgid] : live) {
    cancel_requested_->insert(id);
    if (::kill(-pgid, SIGTERM) == 0)
      groups.push_back(pgid);
    else
      cancel_requested_->remove(id);  // already gone
  }
  // Waits until every group is gone or `deadline` passes.
  auto wait_gone = [&groups](Clock::time_point deadline) {
    for (;;) {
      std::erase_if(groups, [](pid_t g) { return !group_has_live_process(g); });
      if (groups.empty() || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(kTerminatePoll, deadline - Clock::now()));
    }
  };
  auto began = Clock::now();
  wait_gone(began + grace);
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  wait_gone(began + grace + kTerminateBound);
}

void CliRunner::mark_terminal(const std::string& run_id, Status status) {
  mark_terminal_in_map(*runs_, run_id, std::move(status));
}

}  // namespace core::cli
