/*
 * Keeps one ssh port forward running as a child process and publishes its state. set_active bumps
 * a generation counter under a lock and starts a supervisor coroutine for a switch-on. That
 * coroutine loops over run_pass, which finds a port, ends a leftover tunnel, spawns ssh and hands
 * it to watch_child, and then waits out the backoff. A pass publishes through publish_if_current,
 * which compares generations under the same lock, so a superseded pass can't overwrite Stopped.
 * The generation also goes out on a watch channel, which wakes a supervisor waiting on ssh or on
 * the backoff.
 */
#include "core/agent/agent_tunnel/agent_tunnel.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/agent/agent_tunnel/tunnel_pid_file.hpp"
#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/chat/tessarine/ssh.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"
#include "core/vm/vm/host_probes.hpp"

namespace core::agent_tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::LogLevel;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// How long standard error may stay open after ssh's exit (held by something
// it started) before the exit is handled without the rest.
constexpr rt::Duration kStderrGrace = 250ms;

// A relative XDG_STATE_HOME is ignored in favour of HOME. With HOME unset or empty the result is
// /.local/state/lunaric.
fs::path default_pid_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') return fs::path(xdg) / "lunaric";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local/state/lunaric";
}

// Reads ssh's standard error to its end, keeping the last kStderrTailMax
// bytes in `tail`.
rt::Task<void> drain(rt::UniqueFd fd, std::string& tail) {
  // Without a pipe there is nothing to read; ssh_run then relies on its own wait for the exit.
  if (!fd) co_return;
  // The descriptor takes ownership of the fd and closes it when this coroutine ends, also by an
  // exception.
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  auto chunk = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk.get(), kReadChunk),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation leaves as an exception, so a read given up by ssh_run isn't mistaken for the
    // end of the stream.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    tail.append(chunk.get(), n);
    // With a full tail of 65536 bytes and a chunk of 16384, the oldest 16384 bytes go. The cut is
    // by bytes and may split a character.
    if (tail.size() > kStderrTailMax) tail.erase(0, tail.size() - kStderrTailMax);
    if (ec) co_return;  // the end, or a read error: what was read is kept
  }
}

// The child's exit status; a failed wait counts as code -1.
rt::Task<rt::ExitStatus> exit_status(rt::Child& child) {
  try {
    auto waiting = child.wait();
    co_return co_await std::move(waiting);
  } catch (const std::system_error&) {
    co_return rt::ExitStatus{};
  }
}

// The sleep gives drain time to empty the pipe after the exit. If drain reaches the end first, the
// || in ssh_run cancels the sleep, so the whole grace is spent only while something still holds
// the pipe open.
rt::Task<rt::ExitStatus> exit_then_grace(rt::Child& child) {
  auto exiting = exit_status(child);
  auto status = co_await std::move(exiting);
  auto grace = rt::sleep_for(kStderrGrace);
  co_await std::move(grace);
  co_return status;
}

// Until ssh has exited and its standard error has ended (or the grace after
// the exit has passed).
rt::Task<rt::ExitStatus> ssh_run(rt::Child& child, rt::UniqueFd err, std::string& tail) {
  using namespace asio::experimental::awaitable_operators;
  auto reading = drain(std::move(err), tail);
  auto exiting = exit_then_grace(child);
  auto either = std::move(reading) || std::move(exiting);
  (void)co_await std::move(either);
  // The exit is asked for again because drain may have won while ssh was still running with its
  // standard error closed, and the result of the || is dropped. Child::wait must therefore work
  // again after an earlier wait was cancelled or completed.
  auto status = exit_status(child);
  co_return co_await std::move(status);
}

// Whether the generation channel moved on (or closed).
rt::Task<void> superseded(rt::Watch<std::uint64_t>::Receiver& rx) {
  auto change = rx.changed();
  (void)co_await std::move(change);
}

// Waits `backoff`; true when a newer generation came first.
rt::Task<bool> backoff_or_superseded(rt::Watch<std::uint64_t>::Receiver& rx, rt::Duration backoff) {
  auto wait = superseded(rx);
  auto limited = rt::with_timeout(backoff, std::move(wait));
  const bool woke = co_await std::move(limited);
  co_return woke;
}

// Kills the child (and its group) unless it has been reaped: the child never
// outlives its supervisor, however that ends.
struct KillOnExit {
  const rt::Child& child;
  ~KillOnExit() { tessarine::kill_child_tree(child); }
};

}  // namespace

std::string stderr_suffix(std::string_view stderr_bytes) {
  // The tail may start in the middle of a character, since drain cuts by bytes; the lossy
  // conversion keeps the text valid for the code point steps below.
  const std::string text = text::utf8_lossy(stderr_bytes);
  std::string joined;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line break runs to the end of the text; start then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    auto line = text::trim_white_space(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  if (joined.empty()) return "";
  // The cut moves by whole code points, so it can't split one: 400 two-byte characters put it at
  // byte 800.
  std::size_t cut = 0;
  for (std::size_t chars = 0; chars < kStderrShownChars && cut < joined.size(); ++chars)
    (void)text::next_code_point(joined, cut);
  return " stderr=[" + joined.substr(0, cut) + "]";
}

std::shared_ptr<AgentTunnel> AgentTunnel::make(fs::path ssh_key, fs::path ssh_port_file, fs::path infra_ssh_port_file,
                                               std::uint16_t local_port, LogSender log, TunnelOptions options) {
  // Code outside the class can't name the Private tag, which steers creation through make.
  // set_active needs that, because shared_from_this works only on an object owned by a shared_ptr.
  return std::make_shared<AgentTunnel>(Private{}, std::move(ssh_key), std::move(ssh_port_file),
                                       std::move(infra_ssh_port_file), local_port, std::move(log),
                                       std::move(options));
}

// pid_file_ is built from options_, not from the parameter that has been moved from. This depends
// on options_ being declared before pid_file_ in the class, as members are initialised in
// declaration order.
AgentTunnel::AgentTunnel(Private, fs::path ssh_key, fs::path ssh_port_file, fs::path infra_ssh_port_file,
                         std::uint16_t local_port, LogSender log, TunnelOptions options)
    : ssh_key_(std::move(ssh_key)),
      ssh_port_file_(std::move(ssh_port_file)),
      infra_ssh_port_file_(std::move(infra_ssh_port_file)),
      log_(std::move(log)),
      state_(TunnelStopped{}),
      generation_tx_(0),
      local_port_(local_port),
      options_(std::move(options)),
      pid_file_((options_.pid_dir.empty() ? default_pid_dir() : options_.pid_dir) / kPidFileName) {}

rt::Watch<TunnelState>::Receiver AgentTunnel::subscribe() const { return state_.subscribe(); }

TunnelState AgentTunnel::current() const { return state_.borrow(); }

// Publishes without looking at the generation; a supervisor has to go through publish_if_current
// instead.
void AgentTunnel::set_state(TunnelState state) { state_.send(std::move(state)); }

void AgentTunnel::log(LogLevel level, std::string message) {
  (void)log_.send(models::LoggedEvent{.id = uuid::new_v4(),
                                      .timestamp = time::now(),
                                      .category = models::LogCategory::Agent,
                                      .level = level,
                                      .message = std::move(message),
                                      .ephemeral = false});
}

rt::Task<void> AgentTunnel::set_active(bool want) {
  // Keeps the object alive across the suspensions below, even if the other owners let go of it.
  auto self = shared_from_this();
  std::uint64_t generation = 0;
  {
    auto locking = self->control_.lock();
    auto guard = co_await std::move(locking);
    // Comparing and bumping under one lock means that two concurrent switch-ons start a single
    // supervisor.
    if (self->active_ == want) co_return;
    self->active_ = want;
    generation = ++self->generation_;
  }
  // Wakes an older supervisor out of its wait on ssh or on the backoff. It is sent before the new
  // supervisor subscribes, so that one doesn't see its own generation as a change.
  self->generation_tx_.send(generation);
  if (!want) {
    // The supervisor publishes only while its generation is the current
    // one, so nothing it sends follows this.
    self->set_state(TunnelStopped{});
    co_return;
  }
  // On a strand of its own: the supervisor waits on several things at once.
  asio::co_spawn(asio::make_strand(rt::executor()), run_supervisor_loop(self, generation),
                 [](std::exception_ptr e) {
                   if (e) rt::detail::report_task_exception(e);
                 });
}

// The answer may be out of date once the lock is released. It saves a needless pass, while
// publish_if_current decides what is shown.
rt::Task<bool> AgentTunnel::is_stale(std::uint64_t generation) {
  auto locking = control_.lock();
  auto guard = co_await std::move(locking);
  co_return generation_ != generation;
}

// Compares and publishes under one lock, so no switch fits between the two: set_active must take
// the same lock to change the generation, and sends its Stopped after that.
rt::Task<bool> AgentTunnel::publish_if_current(std::uint64_t generation, TunnelState state) {
  auto locking = control_.lock();
  auto guard = co_await std::move(locking);
  if (generation_ != generation) co_return false;
  set_state(std::move(state));
  co_return true;
}

std::vector<std::string> AgentTunnel::ssh_args(std::uint16_t vm_ssh_port) const {
  std::vector<std::string> args = {"-N", "-L", fmt::format("{}:127.0.0.1:{}", local_port_, options_.remote_port)};
  for (auto& a : vm::vm_ssh_identity_args(vm_ssh_port, ssh_key_)) args.push_back(std::move(a));
  // An interval of 30 seconds with a count of 3 makes ssh give up on a silent VM after about 90
  // seconds, and ExitOnForwardFailure makes it exit when the local port can't be bound. Without
  // these options a tunnel that carries nothing could stay in Running.
  for (const char* a : {"-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=3", "-o", "ExitOnForwardFailure=yes",
                        "-o", "LogLevel=INFO", "root@127.0.0.1"})
    args.emplace_back(a);
  return args;
}

// The shared_ptr parameter lives in the coroutine frame and keeps the tunnel alive until the loop
// ends.
rt::Task<void> AgentTunnel::run_supervisor_loop(std::shared_ptr<AgentTunnel> self, std::uint64_t generation) {
  // Subscribed before the first staleness check: a switch sent earlier shows in is_stale, and a
  // later one completes changed(), so neither is missed.
  auto generations = self->generation_tx_.subscribe();
  for (;;) {
    auto check = self->is_stale(generation);
    const bool stale = co_await std::move(check);
    if (stale) co_return;
    auto pass = self->run_pass(generation, generations);
    const bool backing_off = co_await std::move(pass);
    if (!backing_off) co_return;
    auto waiting = backoff_or_superseded(generations, self->options_.backoff);
    const bool newer = co_await std::move(waiting);
    if (newer) co_return;
  }
}

// The result doubles as the result of the pass: true sends run_supervisor_loop into its backoff
// wait, false ends it.
rt::Task<bool> AgentTunnel::back_off(std::uint64_t generation, std::string reason) {
  TunnelState backoff = TunnelBackoff{std::move(reason)};
  auto publishing = publish_if_current(generation, std::move(backoff));
  co_return co_await std::move(publishing);
}

rt::Task<bool> AgentTunnel::run_pass(std::uint64_t generation, rt::Watch<std::uint64_t>::Receiver& generations) {
  auto port = tessarine::read_ssh_port(infra_ssh_port_file_);
  // An infra file without a usable port counts as a missing one. Both files are read anew on each
  // pass, so a changed port is picked up at the next attempt.
  if (!port) port = tessarine::read_ssh_port(ssh_port_file_);
  if (!port) {
    log(LogLevel::Warn, "agent tunnel: ssh-port file missing; backing off");
    auto backing_off = back_off(generation, "ssh-port missing");
    co_return co_await std::move(backing_off);
  }

  // Has to finish before the spawn: a leftover ssh still bound to the local port would make the
  // new one exit at once.
  auto orphans = kill_orphan_tunnels(pid_file_, local_port_);
  (void)co_await std::move(orphans);

  std::optional<rt::Child> child;
  // A catch handler can't contain co_await, so the error text is carried out of it and back_off is
  // awaited after the block.
  std::string spawn_error;
  try {
    child.emplace(rt::Child::spawn({.program = options_.ssh_program,
                                    .args = ssh_args(*port),
                                    .in = rt::Stdio::Null,
                                    .out = rt::Stdio::Null,
                                    .err = rt::Stdio::Pipe}));
  } catch (const std::system_error& e) {
    spawn_error = os_error_text(e.code().value());
  }
  if (!child) {
    log(LogLevel::Error, fmt::format("agent tunnel spawn failed: {}", spawn_error));
    auto backing_off = back_off(generation, spawn_error);
    co_return co_await std::move(backing_off);
  }
  auto watching = watch_child(generation, generations, *child);
  co_return co_await std::move(watching);
}

rt::Task<bool> AgentTunnel::watch_child(std::uint64_t generation, rt::Watch<std::uint64_t>::Receiver& generations,
                                        rt::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  // Set up before the first suspension, so an exception or a destroyed coroutine from here on
  // still takes ssh down.
  KillOnExit kill_on_exit{child};
  const auto pid = static_cast<std::uint32_t>(child.pid());
  log(LogLevel::Info, fmt::format("agent tunnel spawned pid={} host:127.0.0.1:{} \u2192 vm:127.0.0.1:{}", pid,
                                  local_port_, options_.remote_port));
  // Written before Running is published, so whoever sees Running can already find the record. It
  // is empty when recording failed, and then there is nothing to forget later.
  const auto record = record_tunnel_child(pid_file_, child.pid());

  std::string tail;
  std::optional<rt::ExitStatus> status;
  TunnelState running_state = TunnelRunning{local_port_, pid};
  auto publishing = publish_if_current(generation, std::move(running_state));
  // A switch may have come while the pass waited for the leftover tunnel. status then stays empty,
  // and the child is taken down below without an exit line or a Backoff.
  const bool current = co_await std::move(publishing);
  if (current) {
    auto running = ssh_run(child, child.take_stderr(), tail);
    auto newer = superseded(generations);
    auto either = std::move(running) || std::move(newer);
    auto first = co_await std::move(either);
    // Index 0 is ssh_run; index 1 means a newer generation came first and leaves status empty.
    if (first.index() == 0) status = std::get<0>(first);
  }
  if (!status) {
    // Switched off (or on again): this generation's child goes, quietly.
    tessarine::kill_child_tree(child);
    auto reaping = exit_status(child);
    (void)co_await std::move(reaping);
    // Removed only after the child has been waited for; until then a later run of the program can
    // still find it through the record.
    if (record) forget_tunnel_child(pid_file_, *record);
    co_return false;
  }
  if (record) forget_tunnel_child(pid_file_, *record);
  const int code = status->code_or_minus_one();
  log(LogLevel::Warn, fmt::format("agent tunnel exited code={}{}", code, stderr_suffix(tail)));
  auto backing_off = back_off(generation, fmt::format("ssh exited code={}", code));
  co_return co_await std::move(backing_off);
}

}  // namespace core::agent_tunnel
