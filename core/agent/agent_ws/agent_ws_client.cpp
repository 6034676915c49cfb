// Beast is compiled once, in mcp/beast.cpp: this file is built with
// BOOST_BEAST_SEPARATE_COMPILATION (core/CMakeLists.txt).
#include "core/agent/agent_ws/agent_ws_client.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <regex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/agent/agent_ws/api_key_file.hpp"
#include "core/foundation/base/error.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/json/write.hpp"
#include "core/foundation/rt/own_context.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/foundation/uuid/uuid.hpp"

namespace core::agent_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using models::LogLevel;

namespace {

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// "10 s", or "250 ms" for a limit that is not whole seconds.
std::string duration_text(rt::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// The first `n` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) text::next_code_point(text, i);
  return text::utf8_lossy(text.substr(0, i));
}

bool ended_before_message(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Reports a failure of a detached task the way rt::spawn does.
void report(std::exception_ptr e) {
  if (e) rt::detail::report_task_exception(e);
}

// Counts a run loop for as long as it lives.
struct LoopCount {
  explicit LoopCount(std::atomic<std::size_t>& n) : n_(n) { ++n_; }
  ~LoopCount() { --n_; }
  LoopCount(const LoopCount&) = delete;
  LoopCount& operator=(const LoopCount&) = delete;
  std::atomic<std::size_t>& n_;
};

}  // namespace

std::string connect_request_frame(const std::string& api_key) {
  nlohmann::json frame = nlohmann::json::object();
  frame["id"] = "connect";
  frame["method"] = "connect";
  frame["params"]["auth"]["token"] = api_key;
  frame["params"]["maxProtocol"] = 3;
  frame["params"]["minProtocol"] = 1;
  frame["type"] = "req";
  return json::compact(frame);  // nlohmann::json keeps names in byte order
}

std::string failure_kind(std::string_view error) {
  static const std::regex kTiming(R"( after [0-9]+ ms\b)");
  return std::regex_replace(std::string(error), kTiming, "");
}

std::string subscribe_request_frame(const std::vector<std::string>& session_keys) {
  nlohmann::json frame = nlohmann::json::object();
  frame["id"] = "sub";
  frame["method"] = "sessions.subscribe";
  frame["params"]["sessionKeys"] = session_keys;
  frame["type"] = "req";
  return json::compact(frame);
}

// One websocket connection. Everything of it runs on its strand: the attempt
// (which sends), the reader, and the timer that wakes the attempt.
class AgentWsClient::Connection {
 public:
  explicit Connection(const asio::strand<asio::any_io_executor>& strand) : ws(strand), wake(strand) {}

  websocket::stream<beast::tcp_stream> ws;
  // The refresh tick; cancelled when the reader ends.
  asio::steady_timer wake;
  bool reader_done = false;
};

std::shared_ptr<AgentWsClient> AgentWsClient::make(agent_api::AgentApiClient api, std::uint16_t port,
                                                   std::filesystem::path key_file, LogSender log,
                                                   std::function<std::string()> password, WsOptions options) {
  return std::shared_ptr<AgentWsClient>(new AgentWsClient(std::move(api), port, std::move(key_file), std::move(log),
                                                          std::move(password), std::move(options)));
}

AgentWsClient::AgentWsClient(agent_api::AgentApiClient api, std::uint16_t port, std::filesystem::path key_file,
                             LogSender log, std::function<std::string()> password, WsOptions options)
    : api_(std::move(api)),
      key_file_(std::move(key_file)),
      log_(std::move(log)),
      state_(WsStopped{}),
      events_(rt::Broadcast<WsEvent>::channel(kEventCapacity)),
      port_(port),
      password_(std::move(password)),
      options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = [](rt::Duration d) { return rt::sleep_for(d); };
}

AgentWsClient::~AgentWsClient() = default;

WsState AgentWsClient::current_state() const { return state_.borrow(); }

rt::Watch<WsState>::Receiver AgentWsClient::subscribe_state() const { return state_.subscribe(); }

rt::Broadcast<WsEvent>::Receiver AgentWsClient::subscribe_events() const { return events_.subscribe(); }

void AgentWsClient::set_state(WsState state) { state_.send(std::move(state)); }

void AgentWsClient::log(LogLevel level, std::string message) {
  log_.send(models::LoggedEvent{
      .id = uuid::new_v4(),
      .timestamp = time::now(),
      .category = models::LogCategory::Agent,
      .level = level,
      .message = std::move(message),
      .ephemeral = false,
  });
}

void AgentWsClient::set_active(bool want) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(control_mu_);
    if (active_ == want) return;
    active_ = want;
    if (!want) {
      state_.send(WsStopped{});
      return;
    }
    generation = ++generation_;
  }
  // Started outside the lock: on a runtime thread the loop may begin at once,
  // and it takes the lock first thing. Should the switch flip meanwhile, the
  // loop finds its generation stale and ends.
  rt::spawn(run_loop(shared_from_this(), generation));
}

bool AgentWsClient::is_current(std::uint64_t generation) const {
  std::lock_guard lock(control_mu_);
  return active_ && generation_ == generation;
}

void AgentWsClient::publish(std::uint64_t generation, WsState state) {
  std::lock_guard lock(control_mu_);
  if (active_ && generation_ == generation) state_.send(std::move(state));
}

rt::Task<void> AgentWsClient::backoff_sleep(rt::Duration total) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(control_mu_);
    if (!active_) co_return;
    generation = generation_;
  }
  co_await sleep_while_current(generation, total);
}

rt::Task<void> AgentWsClient::sleep_while_current(std::uint64_t generation, rt::Duration total) {
  while (total > rt::Duration::zero()) {
    if (!is_current(generation)) co_return;
    rt::Duration step = std::min(total, options_.switch_poll);
    auto nap = options_.sleep(step);
    co_await std::move(nap);
    total -= step;
  }
}

rt::Task<void> AgentWsClient::run_loop(std::shared_ptr<AgentWsClient> self, std::uint64_t generation) {
  LoopCount counted(self->loops_);
  rt::Duration backoff = self->options_.first_backoff;
  std::optional<std::string> last_error;
  for (;;) {
    {
      std::lock_guard lock(self->control_mu_);
      // A newer activation owns the state now: end without a word.
      if (self->generation_ != generation) co_return;
      if (!self->active_) {
        self->state_.send(WsStopped{});
        co_return;
      }
    }
    self->publish(generation, WsConnecting{});

    std::optional<std::string> error;
    try {
      auto attempt = self->connect_and_pump(generation);
      error = co_await std::move(attempt);
    } catch (const std::exception& e) {
      error = e.what();
    }

    if (!error) {
      self->log(LogLevel::Info, "agent ws disconnected cleanly");
      backoff = self->options_.first_backoff;
      last_error.reset();
      self->publish(generation, WsConnecting{});
      auto wait = self->sleep_while_current(generation, self->options_.reconnect_delay);
      co_await std::move(wait);
      continue;
    }
    if (failure_kind(*error) != last_error && self->is_current(generation)) {
      self->log(LogLevel::Warn, fmt::format("agent ws error: {}", *error));
      last_error = failure_kind(*error);
    }
    self->publish(generation, WsBackoff{*error});
    auto wait = self->sleep_while_current(generation, backoff);
    co_await std::move(wait);
    backoff = std::min(backoff * 2, self->options_.max_backoff);
  }
}

rt::Task<std::optional<std::string>> AgentWsClient::connect_and_pump(std::uint64_t generation) {
  // A thread of the connection's own runs its I/O: a frame is read, parsed
  // and handed to the receivers on one thread, with no hop between the
  // runtime's threads on the way.
  rt::OwnContext own;
  auto strand = asio::make_strand(own.executor());
  auto task = attempt(generation, strand);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

rt::Task<std::string> AgentWsClient::password_now() {
  auto source = password_;
  co_return co_await rt::spawn_blocking(source);
}

rt::Task<std::string> AgentWsClient::ensure_api_key() {
  auto file = key_file_;
  auto read_job = [file] { return read_api_key(file); };
  std::optional<std::string> stored = co_await rt::spawn_blocking(read_job);
  if (stored) co_return *stored;

  std::string password = co_await password_now();
  nlohmann::json body = nlohmann::json::object();
  body["label"] = "lunaric-desktop";
  body["scopes"] = nlohmann::json::array({"operator.read", "operator.write"});
  auto post = api_.post_authed("/api/auth/api_keys", std::move(body), std::move(password));
  nlohmann::json reply = co_await std::move(post);
  auto member = reply.is_object() ? reply.find("api_key") : reply.end();
  if (!reply.is_object() || member == reply.end() || !member->is_string())
    throw AgentWsError(fmt::format("api_keys response missing api_key: {}", json::compact(reply)));
  std::string key = member->get<std::string>();

  auto write_job = [file, key] { write_api_key(file, key); };
  co_await rt::spawn_blocking(write_job);
  co_return key;
}

rt::Task<std::optional<std::string>> AgentWsClient::attempt(std::uint64_t generation,
                                                            asio::strand<asio::any_io_executor> strand) {
  // 1. The key.
  std::string key;
  std::optional<std::string> failure;
  try {
    auto ensure = ensure_api_key();
    key = co_await std::move(ensure);
  } catch (const std::exception& e) {
    failure = fmt::format("ensure_api_key: {}", e.what());
  }
  if (failure) co_return failure;

  // 2-3. Connect and upgrade; the challenge and the connect request share
  // the same time limit.
  auto conn = std::make_shared<Connection>(strand);
  auto& ws = conn->ws;
  auto& lowest = beast::get_lowest_layer(ws);
  ws.read_message_max(options_.max_message);
  ws.text(true);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  const std::string limit = duration_text(options_.handshake_limit);
  auto fail = [&](const char* step, const error_code& ec) -> std::optional<std::string> {
    if (ec == beast::error::timeout) return fmt::format("{}: timed out after {}", step, limit);
    return fmt::format("{}: {}", step, error_text(ec));
  };

  lowest.expires_after(options_.handshake_limit);
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
  co_await lowest.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("ws connect", ec);
  const std::string host = fmt::format("127.0.0.1:{}", port_);
  co_await ws.async_handshake(host, "/", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("ws connect", ec);

  // 4. The challenge: logged, not interpreted.
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && ended_before_message(ec)) co_return std::string("ws closed before challenge");
  if (ec) co_return fail("ws read", ec);
  if (!ws.got_text())
    co_return fmt::format("unexpected first frame: binary message of {} bytes", buffer.size());
  log(LogLevel::Info,
      fmt::format("agent ws challenge: {}", first_chars(beast::buffers_to_string(buffer.data()), kChallengeLogChars)));

  // 5. The connect request; its reply comes later as an ordinary frame.
  const std::string request = connect_request_frame(key);
  co_await ws.async_write(asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("ws send connect", ec);

  // From here on the websocket's own limits hold: silence ends the
  // connection (pings probe it first), and the close has a time limit.
  lowest.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = options_.handshake_limit;
  limits.idle_timeout = options_.idle_limit;
  limits.keep_alive_pings = true;
  ws.set_option(limits);

  // 6. Connected.
  publish(generation, WsConnected{});
  log(LogLevel::Info, "agent ws connected");
  asio::co_spawn(strand, read_frames(shared_from_this(), conn, generation), report);
  std::set<std::string> subscribed;
  {
    auto refresh = refresh_subscriptions(*conn, subscribed);
    co_await std::move(refresh);
  }

  // 7. Pump: the reader publishes frames; here the subscriptions are kept
  // current until the reader ends or the activation is over.
  auto next_tick = std::chrono::steady_clock::now() + options_.refresh_interval;
  while (!conn->reader_done && is_current(generation)) {
    conn->wake.expires_at(next_tick);
    error_code waited;
    co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    if (conn->reader_done || !is_current(generation)) break;
    if (waited) continue;
    auto refresh = refresh_subscriptions(*conn, subscribed);
    co_await std::move(refresh);
    next_tick = std::chrono::steady_clock::now() + options_.refresh_interval;
  }

  // 8. Close (errors ignored), drop the connection, wait for the reader.
  if (!conn->reader_done) {
    error_code closed;
    co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, closed));
  }
  lowest.close();
  while (!conn->reader_done) {
    conn->wake.expires_at(std::chrono::steady_clock::time_point::max());
    error_code waited;
    co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, waited));
  }
  co_return std::nullopt;
}

rt::Task<void> AgentWsClient::read_frames(std::shared_ptr<AgentWsClient> self, std::shared_ptr<Connection> conn,
                                          std::uint64_t generation) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    error_code ec;
    co_await conn->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // A close, a read error, the end of the stream, or a message over the
    // size limit end the connection.
    if (ec) break;
    if (!self->is_current(generation)) break;
    if (!conn->ws.got_text()) continue;  // binary: ignored (pings and pongs never come here)
    auto event = self->parse_frame(beast::buffers_to_string(buffer.data()));
    if (!event) continue;
    // Checked once more just before: a loop whose activation ended
    // publishes nothing. A receiver that keeps up gets every frame: the
    // reader waits for it (the agent's socket holds the rest back).
    if (!self->is_current(generation)) break;
    std::array<WsEvent, 1> one{std::move(*event)};
    co_await self->events_.send_many(std::span<WsEvent>(one));
  }
  conn->reader_done = true;
  conn->wake.cancel();
}

std::optional<WsEvent> AgentWsClient::parse_frame(const std::string& text) {
  try {
    return WsEvent{json::parse_ordered(text)};
  } catch (const std::exception& e) {
    log(LogLevel::Warn, fmt::format("ws non-json frame ({}): {}", e.what(), first_chars(text, kNonJsonLogChars)));
    return std::nullopt;
  }
}

rt::Task<void> AgentWsClient::refresh_subscriptions(Connection& conn, std::set<std::string>& subscribed) {
  std::vector<agent_api::ChatSessionSummary> sessions;
  std::string password = co_await password_now();
  try {
    auto listing = api_.list_sessions(std::move(password));
    sessions = co_await std::move(listing);
  } catch (const std::exception&) {
    // A failed listing counts as no sessions; the next tick tries again.
    sessions.clear();
  }
  std::vector<std::string> fresh;
  for (const auto& s : sessions)
    if (!subscribed.contains(s.session_key) && std::find(fresh.begin(), fresh.end(), s.session_key) == fresh.end())
      fresh.push_back(s.session_key);
  if (fresh.empty() || conn.reader_done) co_return;

  const std::string request = subscribe_request_frame(fresh);
  error_code ec;
  co_await conn.ws.async_write(asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log(LogLevel::Warn, fmt::format("ws subscribe send failed: {}", error_text(ec)));
    co_return;
  }
  subscribed.insert(fresh.begin(), fresh.end());
}

}  // namespace core::agent_ws
