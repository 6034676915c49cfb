/*
 * Keeps a published list of docker containers in step with the VM by running the docker command
 * line. supervise_container_events starts the event loop when the VM is running and cancels it
 * when it is not. The loop takes one listing, then follows the events stream and lists again as
 * lines arrive; it uses their arrival, not their content. A listing passes from run_docker_ps
 * through parse_docker_ps and record_of, is sorted, and goes out on containers_, which snapshot
 * and subscribe read. kill_container works apart from the loop and does its own refresh.
 */
#include "core/vm/containers_watcher/containers_watcher.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/line_reader.hpp"

namespace core::containers_watcher {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLog = "containers";
constexpr std::size_t kEventsBuffer = 8 * 1024;

// False for a missing path and also for one whose status cannot be read; the error_code overloads
// turn both into a result instead of an exception. It does not test whether anything listens on a
// socket.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec && fs::exists(p, ec);
}

struct Captured {
  rt::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end, collecting both output streams. Blocking: call
// it on the pool. Throws std::system_error when the program cannot start.
Captured capture_blocking(const rt::ChildSpec& command) {
  auto child = rt::Child::spawn(command);
  rt::UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  std::string* sinks[2];
  Captured result;
  sinks[0] = &result.out;
  sinks[1] = &result.err;
  char buf[16 * 1024];
  // Both pipes are served together. Reading one to its end first could hang, because the program
  // stops once the other pipe is full.
  for (;;) {
    pollfd pfds[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]) continue;
      pfds[n] = pollfd{fds[i].get(), POLLIN, 0};
      // Maps a poll slot back to its stream: once stdout is closed, slot 0 holds stderr and
      // which[0] is 1.
      which[n++] = i;
    }
    if (n == 0) break;
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up can be reported without POLLIN, so it must also lead to the read that returns 0
      // and closes the stream.
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& fd = fds[which[k]];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A closed stream is left out of the next poll set, and the loop ends when both are
        // closed. EAGAIN and EINTR keep it open for another round.
        fd.reset();
      }
    }
  }
  // The wait comes after the reads, since a program blocked on a full pipe would not exit.
  result.status = child.wait_blocking();
  return result;
}

rt::Task<Captured> capture(rt::ChildSpec command) {
  // The job owns the command, so the pool thread reads nothing that belongs to the caller.
  auto job = [command = std::move(command)] { return capture_blocking(command); };
  co_return co_await rt::spawn_blocking(job);
}

// The events process: killed and reaped when the cycle lets go of it.
rt::Task<void> reap(rt::Child child) {
  try {
    (void)co_await child.wait();
  } catch (...) {
  }
}

// Ties the events process to a scope, so that each way out of a cycle, an exception included,
// kills it. It can be neither copied nor moved, which keeps the kill from happening twice.
struct KillOnDrop {
  explicit KillOnDrop(rt::Child c) : child(std::move(c)) {}
  KillOnDrop(const KillOnDrop&) = delete;
  KillOnDrop& operator=(const KillOnDrop&) = delete;
  rt::Child child;
  ~KillOnDrop() {
    // The signal has to go out before the child is moved away. A destructor cannot co_await, so a
    // spawned task does the waiting.
    child.signal_group(SIGKILL);
    rt::spawn(reap(std::move(child)));
  }
};

// An empty string also passes, so parse_docker_date drops a lone trailing space.
bool all_capitals(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Reads `n` digits (at least one, at most `max`) into `out`.
bool read_number(std::string_view& s, int min_digits, int max_digits, int& out) {
  int count = 0;
  out = 0;
  while (count < max_digits && count < static_cast<int>(s.size()) && s[count] >= '0' && s[count] <= '9') {
    out = out * 10 + (s[count] - '0');
    ++count;
  }
  // On failure the text stays where it was, but out has already been overwritten. Digits beyond
  // max_digits are left in place for the caller's next read to reject.
  if (count < min_digits) return false;
  s.remove_prefix(count);
  return true;
}

bool read_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "%Y-%m-%d %H:%M:%S %z".
std::optional<time::UtcTime> parse_with_offset(std::string_view s) {
  int y, mo, d, h, mi, sec, oh, om;
  if (!read_number(s, 4, 4, y) || !read_char(s, '-') || !read_number(s, 1, 2, mo) || !read_char(s, '-') ||
      !read_number(s, 1, 2, d) || !read_char(s, ' ') || !read_number(s, 1, 2, h) || !read_char(s, ':') ||
      !read_number(s, 1, 2, mi) || !read_char(s, ':') || !read_number(s, 1, 2, sec) || !read_char(s, ' '))
    return std::nullopt;
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return std::nullopt;
  int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  if (!read_number(s, 2, 2, oh)) return std::nullopt;
  (void)read_char(s, ':');
  // The colon before the minutes is optional, so "+0530" and "+05:30" both parse. Text left over
  // after the offset fails the whole parse.
  if (!read_number(s, 2, 2, om) || !s.empty()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ymd.ok() rejects dates such as 30 February. Second 60 is let through for leap seconds and
  // rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60 || oh > 23 || om > 59) return std::nullopt;
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
               std::chrono::seconds(sec);
  auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  // Local time minus the signed offset gives UTC: 09:15:02 +0200 becomes 07:15:02, and 09:15:02
  // -0330 becomes 12:45:02.
  return time::UtcTime(local - sign * offset);
}

// Builds a record from one listing line. A missing key reads as an empty string; a value that is
// not a string would throw, which parse_docker_ps rules out beforehand.
models::ContainerRecord record_of(const nlohmann::json& line) {
  auto text = [&](const char* key) -> std::string {
    auto it = line.find(key);
    return it == line.end() ? std::string() : it->get<std::string>();
  };
  models::ContainerRecord r;
  r.id = text("ID");
  r.short_id = r.id.substr(0, std::min<std::size_t>(12, r.id.size()));
  r.image = text("Image");
  auto names = text("Names");
  // Names can be a comma-separated list and the first one is kept: "web,db/web" gives "web".
  // Without a comma, find returns npos and the whole text is taken.
  r.name = names.substr(0, names.find(','));
  r.status = text("Status");
  // An unreadable date becomes the current time, which puts the container at or near the top of
  // the newest-first list.
  r.created_at = parse_docker_date(text("CreatedAt")).value_or(time::now());
  for (auto& [key, value] : parse_labels(text("Labels"))) {
    if (key == "org.lunaric.target" || key == "lunaric.target") {
      r.lunaric_target = value;
      // The first match in label order wins, whichever of the two keys it has.
      break;
    }
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Module functions

std::optional<fs::path> locate_docker_in(std::optional<std::string_view> path_value,
                                         const std::vector<std::string>& extra_dirs) {
  std::vector<std::string> dirs;
  if (path_value) {
    std::string_view rest = *path_value;
    for (;;) {
      auto colon = rest.find(':');
      // Empty entries are kept: "/usr/bin::/bin" gives "/usr/bin", "" and "/bin". For the last
      // entry colon is npos, so substr takes the rest.
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& extra : extra_dirs)
    if (std::find(dirs.begin(), dirs.end(), extra) == dirs.end()) dirs.push_back(extra);
  for (const auto& dir : dirs) {
    // An empty PATH entry means the current directory, by the usual Unix convention.
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / "docker";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_docker() {
  static const std::vector<std::string> extra = {"/opt/homebrew/bin", "/usr/local/bin",
                                                 "/Applications/Docker.app/Contents/Resources/bin"};
  const char* path = std::getenv("PATH");
  // An unset PATH adds no directories, whereas an empty one counts as a single empty entry, the
  // current directory.
  return locate_docker_in(path ? std::optional<std::string_view>(path) : std::nullopt, extra);
}

std::vector<std::string> docker_host_flag(const std::optional<fs::path>& socket) {
  if (!socket) return {};
  return {"-H", fmt::format("unix://{}", socket->string())};
}

rt::Task<std::string> run_docker_ps(fs::path docker, std::optional<fs::path> socket) {
  rt::ChildSpec command{.program = docker,
                     .args = docker_host_flag(socket),
                     .in = rt::Stdio::Null};
  for (const char* a : {"ps", "--no-trunc", "--format", "{{json .}}"}) command.args.emplace_back(a);
  Captured done;
  try {
    done = co_await capture(std::move(command));
  } catch (const std::system_error& e) {
    // Failing to start and exiting with an error both surface as DockerError, so refresh_snapshot
    // needs only one handler.
    throw DockerError(e.what());
  }
  if (!done.status.success()) throw DockerError(fmt::format("docker ps exited {}", done.status.code_or_minus_one()));
  co_return text::utf8_lossy(done.out);
}

std::vector<std::pair<std::string, std::string>> parse_labels(std::string_view labels) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto comma = labels.find(',');
    auto piece = labels.substr(0, comma);
    // The cut is at the first "=", so "opt=a=b" gives the key "opt" and the value "a=b".
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto key = text::trim_white_space(piece.substr(0, eq));
      auto value = text::trim_white_space(piece.substr(eq + 1));
      if (!key.empty()) out.emplace_back(std::string(key), std::string(value));
    }
    if (comma == std::string_view::npos) break;
    labels.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<time::UtcTime> parse_docker_date(std::string_view text) {
  std::string_view candidate = text;
  // Drops a closing zone name: "2025-03-01 09:15:02 +0000 UTC" loses " UTC" and then fits the
  // offset format. The RFC 3339 attempt below gets the full text again.
  if (auto sp = text.rfind(' '); sp != std::string_view::npos && all_capitals(text.substr(sp + 1)))
    candidate = text.substr(0, sp);
  if (auto t = parse_with_offset(candidate)) return t;
  return time::parse_rfc3339(text);
}

ContainerList parse_docker_ps(std::string_view output) {
  ContainerList out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    // The line is consumed before it is parsed, so skipping it by continue or by exception still
    // moves the loop forward. A last line without a newline uses up the rest.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      auto value = json::parse(line);
      if (!value.is_object()) continue;
      bool readable = true;
      for (const char* key : {"ID", "Image", "Names", "Status", "CreatedAt", "Labels"}) {
        auto it = value.find(key);
        // A wrongly typed value rejects the whole line, while an absent key is accepted and later
        // read as empty.
        if (it != value.end() && !it->is_string()) readable = false;
      }
      if (readable) out.push_back(record_of(value));
    } catch (const std::exception&) {
      // An unreadable line is skipped.
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The watcher

ContainersWatcher::ContainersWatcher(Private, std::optional<fs::path> socket, std::optional<fs::path> preferred_socket,
                                     Locator locate)
    : socket_(std::move(socket)), preferred_socket_(std::move(preferred_socket)), locate_(std::move(locate)) {
  // Calling an empty std::function would throw, so the default goes in here and later code calls
  // locate_ unchecked.
  if (!locate_) locate_ = [] { return locate_docker(); };
}

std::shared_ptr<ContainersWatcher> ContainersWatcher::create(std::optional<fs::path> socket,
                                                             std::optional<fs::path> preferred_socket, Locator locate) {
  return std::make_shared<ContainersWatcher>(Private{}, std::move(socket), std::move(preferred_socket),
                                             std::move(locate));
}

ContainerList ContainersWatcher::snapshot() const { return containers_.borrow(); }

rt::Watch<ContainerList>::Receiver ContainersWatcher::subscribe() const { return containers_.subscribe(); }

std::optional<fs::path> ContainersWatcher::choose_socket() const {
  if (preferred_socket_ && metadata_readable(*preferred_socket_)) return preferred_socket_;
  return socket_;
}

bool ContainersWatcher::socket_usable(const std::optional<fs::path>& chosen) {
  // No socket counts as usable: docker then runs without -H and picks its own default host.
  if (!chosen || metadata_readable(*chosen)) return true;
  containers_.send_if_modified([](ContainerList& list) {
    // Returning false reports no change, so the retries of a missing socket do not republish a
    // list that is already empty.
    if (list.empty()) return false;
    list.clear();
    return true;
  });
  return false;
}

rt::Task<void> ContainersWatcher::refresh_snapshot() {
  auto socket = choose_socket();
  if (!socket_usable(socket)) co_return;
  auto docker = locate_();
  if (!docker) co_return;
  std::string output;
  try {
    output = co_await run_docker_ps(*docker, socket);
  } catch (const DockerError&) {
    // A failed listing leaves the last published list standing; only a vanished socket empties it.
    co_return;
  }
  // A refresh of a cycle that was stopped meanwhile is dropped.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  auto list = parse_docker_ps(output);
  // The sort is stable, so containers with equal creation times keep docker's order from one
  // refresh to the next.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  containers_.send(std::move(list));
}

rt::Task<void> ContainersWatcher::run_event_loop_once() {
  auto socket = choose_socket();
  if (!socket_usable(socket)) co_return;
  auto docker = locate_();
  if (!docker) {
    bool first;
    {
      std::lock_guard lock(warned_mu_);
      // exchange returns the old value, so the warning is logged once per watcher, not on each
      // retry. The lock is released before logging.
      first = !std::exchange(warned_, true);
    }
    if (first)
      log_line(kLog,
               "docker CLI not found on PATH — SDK Containers card stays empty. Install docker (e.g. `brew install "
               "docker`).");
    co_return;
  }
  // Containers that already exist are published first, because the stream is used only as a sign
  // of later changes.
  co_await refresh_snapshot();

  rt::ChildSpec command{.program = *docker,
                     .args = docker_host_flag(socket),
                     .in = rt::Stdio::Null,
                     .out = rt::Stdio::Pipe,
                     .err = rt::Stdio::Null};
  for (const char* a : {"events", "--filter", "type=container", "--format", "{{json .}}"}) command.args.emplace_back(a);
  // Declared outside the try block so that the process lives until the cycle ends; emplace builds
  // the guard in place, as it cannot be moved.
  std::optional<KillOnDrop> events;
  try {
    events.emplace(rt::Child::spawn(command));
  } catch (const std::system_error&) {
    co_return;
  }
  auto out = events->child.take_stdout();
  if (!out) co_return;
  rt::LineReader lines(co_await asio::this_coro::executor, std::move(out), kEventsBuffer);
  auto last_refresh = std::chrono::steady_clock::now();
  // The process's end closes its output, which ends the stream.
  while (auto line = co_await lines.next_line()) {
    auto now = std::chrono::steady_clock::now();
    // With a refresh at 0 ms, an event at 500 ms lists at once. Another at 600 ms is only 100 ms
    // after that, so it waits until 1000 ms and then lists.
    if (now - last_refresh >= kSettle) {
      co_await refresh_snapshot();
      last_refresh = now;
    } else {
      // One refresh covers every event that arrives meanwhile: a burst
      // settles into one listing instead of one per line. The stream is
      // drained while waiting, so a fast burst never fills the pipe and
      // holds docker back.
      auto due = now + kSettle;
      for (auto t = now; t < due; t = std::chrono::steady_clock::now()) {
        // The min shortens the last step so that the wait does not aim past due.
        co_await rt::sleep_for(std::min<rt::Duration>(kSettleDrainStep, due - t));
        lines.discard_ready_lines();
      }
      co_await refresh_snapshot();
      last_refresh = std::chrono::steady_clock::now();
    }
  }
}

rt::Task<void> ContainersWatcher::run_event_loop() {
  for (;;) {
    co_await run_event_loop_once();
    // The pause follows every normal return, whether docker was missing, the socket was gone or
    // the stream ended, and keeps such cases from spinning.
    co_await rt::sleep_for(kRetry);
  }
}

rt::Task<void> ContainersWatcher::kill_container(std::string id) {
  // docker would read such an id as an option ("--help" answers success).
  if (id.starts_with('-')) throw Error(fmt::format("invalid container id: {}", id));
  if (socket_ && !metadata_readable(*socket_)) throw Error("docker socket not available — is the VM running?");
  auto docker = locate_();
  if (!docker) throw Error("docker CLI not found on PATH");
  rt::ChildSpec command{.program = *docker, .args = docker_host_flag(socket_), .in = rt::Stdio::Null};
  command.args.emplace_back("rm");
  command.args.emplace_back("-f");
  command.args.emplace_back("--");
  command.args.push_back(std::move(id));
  Captured done;
  try {
    done = co_await capture(std::move(command));
  } catch (const std::system_error& e) {
    throw Error(fmt::format("failed to spawn docker: {}", os_error_text(e.code().value())));
  }
  if (done.status.success()) {
    // The list is refreshed before the caller resumes. refresh_snapshot swallows DockerError, so a
    // failed listing does not make a successful removal look like a failure.
    co_await refresh_snapshot();
    co_return;
  }
  // The trimmed text is copied within the same statement, while the decoded temporary still
  // exists.
  auto err = std::string(text::trim_white_space(text::utf8_lossy(done.err)));
  if (!err.empty()) throw Error(err);
  throw Error(fmt::format("docker rm exited {}", done.status.code_or_minus_one()));
}

// ---------------------------------------------------------------------------
// Following the VM

rt::Task<void> supervise_container_events(rt::Watch<models::VmState>::Receiver vm_state,
                                          std::shared_ptr<ContainersWatcher> watcher) {
  // The running loop's strand and stop signal; held is empty when no loop has been started or the
  // last one was told to stop.
  struct Held {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::optional<Held> held;
  for (;;) {
    // Reading also marks the value as seen, so changed() below waits for a newer state.
    bool running = vm_state.borrow_and_update().is<models::VmState::Running>();
    // A repeated Running state leaves the current loop alone; only a change between running and
    // not running acts.
    if (running && !held) {
      Held h{asio::make_strand(rt::executor()), std::make_shared<asio::cancellation_signal>()};
      // The completion handler keeps the signal alive as long as the task.
      asio::co_spawn(h.strand, watcher->run_event_loop(),
                     asio::bind_cancellation_slot(h.signal->slot(), [signal = h.signal](std::exception_ptr) {}));
      held = std::move(h);
    } else if (!running && held) {
      // A cancellation signal is not thread-safe, so it is emitted on the strand the loop runs on.
      // The posted handler holds its own reference, which lets held be reset at once.
      asio::post(held->strand, [signal = held->signal] { signal->emit(asio::cancellation_type::terminal); });
      held.reset();
    }
    if (!co_await vm_state.changed()) co_return;
  }
}

}  // namespace core::containers_watcher
