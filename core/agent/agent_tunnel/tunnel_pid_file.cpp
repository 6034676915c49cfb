/*
 * Remembers the tunnel's ssh child in a file and ends it later if it was left behind. A process is
 * identified by pid and start time together, both checked against /proc, so a pid reused by
 * another process does not match an old record. Recording writes that stamp, and the orphan
 * cleanup reads it, checks the command line, signals the process and drops the record. One mutex
 * covers the file accesses and is never held across a co_await.
 */
#include "core/agent/agent_tunnel/tunnel_pid_file.hpp"

#include <signal.h>

#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/log.hpp"

namespace core::agent_tunnel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// /proc/{pid}/stat is one short line; a command line may be long.
constexpr std::size_t kStatMax = 4096;
constexpr std::size_t kCmdlineMax = 256 * 1024;
// Pause between two looks at /proc while waiting for a process to end.
constexpr auto kGonePoll = 20ms;

// Every read-change-write of pid files in this process.
std::mutex& file_lock() {
  // Not recursive: the functions ending in _locked expect the caller to hold it and must not take
  // it themselves.
  static std::mutex mu;
  return mu;
}

// Succeeds only when the whole text is one number that fits T, so "", "12x" and " 12" give
// nothing. A signed T accepts a minus sign, which leaves range checks to the caller.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty pieces: "a  b" split at spaces gives "a", "" and "b", and empty text gives one empty
// piece. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

fs::path proc_file(pid_t pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

// Accepts exactly "pid start" with at most one final newline, such as "4242 98765"; a second space
// makes three parts and is refused. A pid below 1 is refused too, because kill() would take it as
// a process group or a broadcast.
std::optional<ProcessStamp> read_record_locked(const fs::path& pid_file) {
  auto content = file::read_file(pid_file, kPidFileMax);
  if (!content) return std::nullopt;
  std::string_view text(*content);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto parts = split(text, ' ');
  if (parts.size() != 2) return std::nullopt;
  auto pid = parse_decimal<pid_t>(parts[0]);
  auto start = parse_decimal<std::uint64_t>(parts[1]);
  if (!pid || *pid < 1 || !start) return std::nullopt;
  return ProcessStamp{*pid, *start};
}

void remove_locked(const fs::path& pid_file) {
  std::error_code ignored;
  fs::remove(pid_file, ignored);
}

// Whether the process `stamp` names is no longer there.
bool gone(const ProcessStamp& stamp) { return live_process(stamp.pid) != stamp; }

// Looks before it checks the deadline, so even a zero limit gets one look. The stamp is a copy
// because the coroutine outlasts the call that creates it.
rt::Task<bool> until_gone(ProcessStamp stamp, rt::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (gone(stamp)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto pause = rt::sleep_for(kGonePoll);
    co_await std::move(pause);
  }
}

}  // namespace

std::optional<ProcessStamp> live_process(pid_t pid) {
  auto stat = file::read_file(proc_file(pid, "stat"), kStatMax);
  if (!stat) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold anything;
  // the fields after its last ")" are plain.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 ..." the text after the last ")" begins with a space. Dropping the empty
  // piece this makes puts "S" at fields[0].
  std::vector<std::string_view> fields;
  for (auto f : split(std::string_view(*stat).substr(close + 1), ' '))
    if (!f.empty()) fields.push_back(f);
  // fields[0] is field 3 (the state), fields[19] field 22 (the start time).
  if (fields.size() < 20) return std::nullopt;
  // A zombie or dead process still has its pid but no longer runs, so it counts as ended even
  // before its parent reaps it.
  if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  auto start = parse_decimal<std::uint64_t>(fields[19]);
  if (!start) return std::nullopt;
  return ProcessStamp{pid, *start};
}

bool is_tunnel_of(const ProcessStamp& stamp, std::uint16_t local_port) {
  if (live_process(stamp.pid) != stamp) return false;
  auto cmdline = file::read_file(proc_file(stamp.pid, "cmdline"), kCmdlineMax);
  if (!cmdline) return false;
  const std::string forward = fmt::format("{}:127.0.0.1:", local_port);
  // Arguments in cmdline are separated by NUL bytes. The option and its value must be two separate
  // arguments to match, and the loop bound keeps the look-ahead inside the list.
  auto args = split(*cmdline, '\0');
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-L" && args[i + 1].starts_with(forward)) return true;
  return false;
}

// Returns nothing when the child has already ended or the file cannot be written. A write failure
// is logged, not thrown, and the child is left running.
std::optional<ProcessStamp> record_tunnel_child(const fs::path& pid_file, pid_t pid) {
  auto stamp = live_process(pid);
  if (!stamp) return std::nullopt;
  std::lock_guard lock(file_lock());
  try {
    fs::create_directories(pid_file.parent_path());
    fs::path tmp = pid_file;
    tmp += ".tmp";
    file::replace_file(pid_file, tmp, fmt::format("{} {}\n", stamp->pid, stamp->start_time));
  } catch (const std::exception& e) {
    log("agent-tunnel", "cannot write {}: {}", pid_file.string(), e.what());
    return std::nullopt;
  }
  return stamp;
}

std::optional<ProcessStamp> read_tunnel_record(const fs::path& pid_file) {
  std::lock_guard lock(file_lock());
  return read_record_locked(pid_file);
}

void forget_tunnel_child(const fs::path& pid_file, const ProcessStamp& stamp) {
  std::lock_guard lock(file_lock());
  // If another child has been recorded meanwhile, the stamps differ and its record stays.
  if (read_record_locked(pid_file) == stamp) remove_locked(pid_file);
}

// None means no readable record or no live process with its pid; LeftAlone means the pid is live
// but not this port's tunnel. Terminated and Killed tell whether SIGTERM was enough within the
// wait.
rt::Task<OrphanOutcome> kill_orphan_tunnels(fs::path pid_file, std::uint16_t local_port) {
  std::optional<ProcessStamp> record;
  {
    // The lock is released at the end of this block, before the wait below, so other users of the
    // file are not blocked while the process ends.
    std::lock_guard lock(file_lock());
    record = read_record_locked(pid_file);
    // A record that cannot be read names nobody.
    if (!record) remove_locked(pid_file);
  }
  if (!record) co_return OrphanOutcome::None;
  OrphanOutcome outcome = OrphanOutcome::None;
  if (live_process(record->pid)) outcome = OrphanOutcome::LeftAlone;
  if (is_tunnel_of(*record, local_port)) {
    ::kill(record->pid, SIGTERM);
    auto terminating = until_gone(*record, kOrphanTermWait);
    auto ended = co_await std::move(terminating);
    outcome = OrphanOutcome::Terminated;
    if (!ended) {
      ::kill(record->pid, SIGKILL);
      outcome = OrphanOutcome::Killed;
    }
  }
  // Also runs when the process was left alone, so a stale record is not examined again. Passing
  // the stamp protects a record written during the wait.
  forget_tunnel_child(pid_file, *record);
  co_return outcome;
}

}  // namespace core::agent_tunnel
