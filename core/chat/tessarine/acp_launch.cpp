// Starting the agent: one launch attempt (tear down, spawn, readers,
// handshake) and the single retry after npx found its cache corrupted.
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/chat/tessarine/acp_impl.hpp"
#include "core/chat/tessarine/ssh.hpp"
#include "core/chat/tessarine/stderr_text.hpp"

namespace core::tessarine {

namespace {

// Longest wait, before scaling, for the stderr reader to finish. With a time scale of 0.3 it comes
// to 600 ms.
constexpr std::chrono::milliseconds kStderrDrain{2000};

}  // namespace

// Runs one attempt through start_once and, for a local adapter whose recent stderr points at a
// corrupt npx cache entry, removes that entry and tries once more. The second result is not looked
// at, so there is no third try. Closed counts as a failure beside Error because the agent's output
// may end before the handshake reports.
rt::Task<void> TessarineAcp::start_with(std::optional<std::uint64_t> expected) {
  auto self = shared_from_this();
  auto& d = *impl_;
  auto ran = co_await Impl::start_once(self, expected);
  if (!ran) co_return;
  const std::uint64_t g = *ran;
  auto kind = current_status().kind;
  if (!current_transport().is_local() || d.generation.load() != g ||
      (kind != AcpStatus::Kind::Error && kind != AcpStatus::Kind::Closed))
    co_return;
  auto lines = recent_stderr_lines();
  // The lines were read after the first generation check, so the generation is compared again: a
  // newer start may have replaced them with its own.
  if (!is_corrupt_npx_cache_failure(lines) || d.generation.load() != g) co_return;
  const char* home = std::getenv("HOME");
  if (!home) co_return;
  auto entry = npx_corrupt_hash(lines);
  if (!entry) co_return;
  auto removed = co_await Impl::clear_corrupt_npx_cache(std::filesystem::path(home) / ".npm/_npx" / *entry);
  if (!removed) co_return;
  emit_log(d.log, models::LogLevel::Info,
           fmt::format("cleared corrupted npx cache at {}; retrying agent launch", *removed));
  // Passing g as the expected generation drops the retry if another start took over while the
  // directory was being removed.
  co_await Impl::start_once(self, g);
}

rt::Task<std::optional<std::string>> TessarineAcp::Impl::clear_corrupt_npx_cache(std::filesystem::path dir) {
  auto job = [dir]() -> std::optional<std::string> {
    std::error_code ec;
    (void)std::filesystem::symlink_status(dir, ec);
    // A missing directory sets ec here. remove_all would report no error for it, and the launch
    // would be retried with nothing cleared.
    if (ec) return std::nullopt;
    std::filesystem::remove_all(dir, ec);
    if (ec) return std::nullopt;
    return dir.string();
  };
  std::optional<std::string> removed;
  try {
    removed = co_await rt::spawn_blocking(job);
  } catch (...) {
    removed.reset();
  }
  co_return removed;
}

// Returns nullopt only if `expected` is stale. A failed launch still returns its generation, and
// the caller reads the outcome from the status. A newer start can get in at each wait, so later
// steps compare g again before they store anything.
rt::Task<std::optional<std::uint64_t>> TessarineAcp::Impl::start_once(std::shared_ptr<TessarineAcp> self,
                                                                     std::optional<std::uint64_t> expected) {
  auto& d = *self->impl_;
  std::uint64_t g = 0;
  EndedConnection old;
  {
    auto guard = co_await d.inner_mu.lock();
    if (expected && *expected != d.generation.load()) co_return std::nullopt;
    // fetch_add returns the old value, so the first start gets 1. Comparing and raising under one
    // lock means that of two starts expecting the same generation only one proceeds.
    g = d.generation.fetch_add(1) + 1;
    d.status.send(AcpStatus::launching());
    d.inner.failure_marker.reset();
    old = d.take_connection();
  }
  release(std::move(old));
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.generation.load() == g) d.clear_recent_stderr();
  }

  const auto transport = self->current_transport();
  AgentCommand command = transport.is_local() ? build_local_command(*transport.local) : build_ssh_command(*d.paths);
  if (auto* failure = std::get_if<std::string>(&command)) {
    co_await fail_transport_for(self, g, *failure);
    co_return g;
  }
  std::shared_ptr<rt::Child> child;
  // Carried out of the handler, since co_await is not allowed inside a catch block.
  std::optional<std::string> spawn_failure;
  try {
    child = std::make_shared<rt::Child>(rt::Child::spawn(std::get<rt::ChildSpec>(command)));
  } catch (const std::system_error& e) {
    spawn_failure = fmt::format("{}: {}", transport.is_local() ? "claude-code launch failed" : "ssh launch failed",
                                os_error_text(e.code().value()));
  }
  if (spawn_failure) {
    co_await fail_transport_for(self, g, *spawn_failure);
    co_return g;
  }
  // Every process gets a watcher that reaps it and notices its exit.
  auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::spawn(watch_exit(self, child, g, d.options.exit_grace, progress));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();

  std::shared_ptr<rt::Child> kept_out;
  bool current = false;
  {
    auto guard = co_await d.inner_mu.lock();
    // A newer start may have run take_connection before this process was stored, and so not have
    // seen it. In that case this call has to kill the process itself; otherwise the exchange hands
    // back whatever was stored before.
    current = d.generation.load() == g;
    if (current) {
      kept_out = std::exchange(d.inner.child, child);
    } else {
      kept_out = child;
    }
  }
  kill_and_reap(std::move(kept_out));
  if (!current) co_return g;

  {
    auto guard = co_await d.writer_mu.lock();
    if (d.generation.load() == g) {
      auto ex = rt::executor();
      d.writer = TaggedWriter{std::make_unique<asio::posix::stream_descriptor>(ex, in.release()), g};
    }
  }

  // The readers must be running before the handshake, whose requests are answered through the
  // agent's output.
  rt::spawn(run_stdout_loop(self, std::move(out), g, std::move(progress)));
  auto [done_tx, done_rx] = rt::oneshot<bool>();
  rt::spawn(run_stderr_loop(self, std::move(err), g, std::move(done_tx)));
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.generation.load() == g) d.inner.stderr_reader = std::make_shared<rt::OneshotReceiver<bool>>(std::move(done_rx));
  }
  co_await run_handshake(self, g);
  co_return g;
}

// Gives the agent's last stderr lines time to arrive before the failure is reported. The receiver
// is moved out under the lock, so a connection is drained at most once, and the timeout covers an
// agent that still runs and keeps its stderr open.
rt::Task<void> TessarineAcp::Impl::drain_stderr_reader(std::shared_ptr<TessarineAcp> self, std::uint64_t g) {
  auto& d = *self->impl_;
  std::shared_ptr<rt::OneshotReceiver<bool>> reader;
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.generation.load() == g) reader = std::move(d.inner.stderr_reader);
  }
  if (!reader) co_return;
  (void)co_await rt::with_timeout(d.scaled(kStderrDrain), reader->recv());
}

rt::Task<bool> TessarineAcp::Impl::publish_ready_if_current(std::shared_ptr<TessarineAcp> self, std::uint64_t g,
                                                            std::string session_id, bool persist) {
  auto& d = *self->impl_;
  auto guard = co_await d.inner_mu.lock();
  // Launching is required as well as the generation: a connection that has already failed keeps
  // its generation and must not turn Ready afterwards.
  if (d.generation.load() != g || d.status.borrow().kind != AcpStatus::Kind::Launching) co_return false;
  if (persist) self->save_session_id(session_id);
  // Sent before the status, so whoever waits for Ready finds the session id in place.
  d.session_id.send(std::move(session_id));
  d.status.send(AcpStatus::ready());
  co_return true;
}

rt::Task<void> TessarineAcp::Impl::run_handshake(std::shared_ptr<TessarineAcp> self, std::uint64_t g) {
  auto& d = *self->impl_;
  const auto transport = self->current_transport();
  ToolServerAddress tool_server;
  {
    std::lock_guard lock(d.config_mu);
    tool_server = d.tool_server;
  }
  const std::string cwd = session_cwd(transport);
  nlohmann::json servers = nlohmann::json::array();
  for (auto& s : build_acp_mcp_servers(transport, tool_server)) servers.push_back(std::move(s));

  nlohmann::json init = nlohmann::json::object();
  init["clientCapabilities"] = nlohmann::json::object();
  init["protocolVersion"] = 1;
  std::optional<TessarineError> failure;
  try {
    (void)co_await self->request("initialize", std::move(init), g);
  } catch (const TessarineError& e) {
    failure = e;
  }
  if (failure) {
    if (transport.is_local()) co_await drain_stderr_reader(self, g);
    co_await fail_transport_for(self, g, fmt::format("handshake failed: {}", failure->what()));
    co_return;
  }

  if (auto saved = self->load_saved_session_id()) {
    nlohmann::json load = nlohmann::json::object();
    load["cwd"] = cwd;
    // Copied and not moved, because session/new needs the same list if the load fails.
    load["mcpServers"] = servers;
    load["sessionId"] = *saved;
    try {
      (void)co_await self->request("session/load", std::move(load), g);
    } catch (const TessarineError& e) {
      failure = e;
    }
    if (!failure) {
      (void)co_await publish_ready_if_current(self, g, *saved, false);
      co_return;
    }
    bool current = false;
    {
      auto guard = co_await d.inner_mu.lock();
      current = d.generation.load() == g;
      // Only the current start may clear the id: the load can also fail because a newer start cut
      // this connection, and the saved id is then still wanted.
      if (current) self->clear_saved_session_id();
    }
    if (!current) co_return;
    emit_log(d.log, models::LogLevel::Info,
             fmt::format("session/load failed ({}); creating new session", failure->what()));
    failure.reset();
  }

  nlohmann::json fresh = nlohmann::json::object();
  fresh["cwd"] = cwd;
  fresh["mcpServers"] = std::move(servers);
  nlohmann::json result;
  try {
    result = co_await self->request("session/new", std::move(fresh), g);
  } catch (const TessarineError& e) {
    failure = e;
  }
  if (failure) {
    co_await fail_transport_for(self, g, fmt::format("handshake failed: {}", failure->what()));
    co_return;
  }
  auto id = result.is_object() ? result.find("sessionId") : result.end();
  if (!result.is_object() || id == result.end() || !id->is_string()) {
    co_await fail_transport_for(self, g, "session/new did not return sessionId");
    co_return;
  }
  (void)co_await publish_ready_if_current(self, g, id->get<std::string>(), true);
}

}  // namespace core::tessarine
