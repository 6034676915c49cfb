// Beast is compiled once, in beast.cpp: this file is built with
// BOOST_BEAST_SEPARATE_COMPILATION (core/CMakeLists.txt).
#include "core/tools/mcp/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/tools/mcp/peer.hpp"
#include "core/tools/mcp/port.hpp"
#include "core/tools/mcp/request_head.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/notify.hpp"

namespace core::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// After refusing a request whose body was not read, what the client still
// sends is read and dropped for at most this long (and this much), so that
// closing does not reset the connection before the client has the answer.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
// Every byte of a request counts: its head, the body, and a chunked body's
// size lines, extensions and trailers, which the parser bounds not at all.
// The body's own limit is kMaxBodyBytes; what frames it may take as much
// again.
constexpr std::size_t kMaxRequestBytes = kHeaderLimit + 2 * kMaxBodyBytes;

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

using Clock = std::chrono::steady_clock;

// One connection: its socket and the time limit in force. The limit is kept
// by a watchdog that looks at `deadline` every `tick` and closes the socket
// once it has passed, so that moving the deadline costs no timer operation
// (a timer per read or write would cost a hand-over between runtime threads
// per request). Everything here runs on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}

  void limit(rt::Duration d) { deadline = Clock::now() + d; }
  void no_limit() { deadline = Clock::time_point::max(); }

  tcp::socket socket;
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  bool ended = false;
  // The request being read: when it began (its first byte, or the
  // connection's start) and the bytes taken for it so far.
  Clock::time_point request_started = Clock::now();
  std::size_t request_bytes = 0;
};

}  // namespace

struct McpServer::State {
  State(McpRouter r, std::uint16_t p, ServerLimits l)
      : router(std::move(r)), requested_port(p), limits(l), strand(asio::make_strand(rt::executor())), acceptor(strand) {}

  McpRouter router;
  std::uint16_t requested_port;
  ServerLimits limits;
  asio::strand<asio::any_io_executor> strand;  // the acceptor's
  tcp::acceptor acceptor;                      // touched on `strand` once serving

  std::mutex mu;  // guards the fields below
  bool bound = false;
  std::atomic<bool> stopped = false;  // read without the lock, per request
  std::uint16_t bound_port = 0;
  std::size_t connections = 0;
  // Connections by number; `waiting` ones wait for a request's head (a new
  // or kept-alive connection, or a sender too slow to finish one): when
  // every slot is taken, the one waiting longest gives way.
  struct Tracked {
    std::weak_ptr<Connection> connection;
    bool waiting = false;
    bool giving_way = false;
    Clock::time_point since;
  };
  std::map<std::uint64_t, Tracked> tracked;
  std::uint64_t next_id = 0;
  rt::Notify slot_freed;  // also when a connection starts waiting

  // Standard error gets the one line of whoever awaits serve().
  void log_failure(const std::string& text) {
    if (router.deps.events)
      router.deps.events->emit(models::LogCategory::Agent, models::LogLevel::Error,
                               fmt::format("Tool server unavailable, agents cannot reach the desktop: {}", text));
  }
};

namespace {

using State = McpServer::State;

bool stopped(State& st) { return st.stopped.load(std::memory_order_relaxed); }

// How often a connection's watchdog looks: an eighth of the shortest limit,
// between 5 ms and 1 s.
rt::Duration tick_of(const ServerLimits& limits) {
  const rt::Duration shortest = std::min({limits.head, limits.receive, limits.idle, limits.send});
  return std::clamp<rt::Duration>(shortest / 8, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

rt::Task<void> watch_deadline(std::shared_ptr<Connection> c, rt::Duration tick) {
  error_code ec;
  while (!c->ended) {
    c->watchdog.expires_after(tick);
    co_await c->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->ended) break;
    if (Clock::now() >= c->deadline) {
      // The pending read or write ends with an error; so does the session.
      c->socket.close(ec);
      break;
    }
  }
}

rt::Task<void> write_answer(Connection& c, const State& st, const HttpAnswer& answer, unsigned version,
                            bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
  if (!answer.allow.empty()) res.set(http::field::allow, answer.allow);
  res.keep_alive(keep_alive);
  res.body() = answer.body;
  res.prepare_payload();
  c.limit(st.limits.send);
  co_await http::async_write(c.socket, res, asio::use_awaitable);
}

// Ends a connection whose last request was not read whole: no more
// sending, then drop what the client still sends (bounded) before closing.
rt::Task<void> close_unread(Connection& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> scratch(kReadChunk);
  std::size_t dropped = 0;
  c.limit(kDrainTime);
  while (dropped < kDrainBytes) {
    const std::size_t n =
        co_await c.socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  c.socket.close(ec);
}

// Refuses a request whose body stays unread, and ends the connection.
rt::Task<void> refuse(Connection& c, const State& st, const HttpAnswer& answer, unsigned version) {
  co_await write_answer(c, st, answer, version, false);
  co_await close_unread(c);
}

using Parser = http::request_parser<http::string_body>;

bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Feeds the parser with what is buffered, reading more from the connection
// only when that is not enough, until the header (`header_only`) or the
// whole request is parsed. A request that arrives in one packet costs one
// read. `then_limit`, when given, becomes the connection's time limit once
// the first bytes arrive. Returns no error when done; a parse error (to be
// answered); or end_of_stream, partial_message or a socket error (the
// connection is dropped; a passed time limit shows as one).
rt::Task<error_code> feed(Connection& c, beast::flat_buffer& buffer, Parser& parser, bool header_only,
                          std::optional<rt::Duration> then_limit) {
  auto complete = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  error_code ec;
  // A request with no body is complete with its header.
  if (parser.got_some() && complete()) co_return error_code{};
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      c.request_bytes += used;
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return ec;
      }
      if (complete()) co_return error_code{};
      if (used > 0 && buffer.size() > 0) continue;
    }
    // What was taken and what waits for the rest of its line, together.
    if (c.request_bytes + buffer.size() >= kMaxRequestBytes)
      co_return make_error_code(header_only ? http::error::header_limit : http::error::body_limit);
    const std::size_t n =
        co_await c.socket.async_read_some(buffer.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return make_error_code(http::error::end_of_stream);
      parser.put_eof(ec);
      if (!ec && complete()) co_return error_code{};
      co_return make_error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
    buffer.commit(n);
    if (then_limit) {
      c.request_started = Clock::now();
      c.limit(*then_limit);
      then_limit.reset();
    }
  }
}

// Marks the connection as waiting for a request's head, or not. A
// connection that starts waiting may be the one that gives way to a new
// one: the acceptor hears of it.
void set_waiting(State& st, std::uint64_t id, bool waiting) {
  {
    std::lock_guard lock(st.mu);
    auto it = st.tracked.find(id);
    if (it == st.tracked.end() || it->second.waiting == waiting) return;
    it->second.waiting = waiting;
    it->second.since = Clock::now();
  }
  if (waiting) st.slot_freed.notify_waiters();
}

// The requests of one connection, one after another.
rt::Task<void> serve_requests(std::shared_ptr<State> st, Connection& c, std::uint64_t id) {
  beast::flat_buffer buffer;
  const rt::Duration head_limit = std::min(st->limits.head, st->limits.receive);
  for (bool first = true;; first = false) {
    if (!first && stopped(*st)) break;
    // The first request's head has `head` from the connection's start, the
    // whole request `receive`; on a kept-alive connection the next one has
    // `idle` to begin, and the limits count from its first bytes.
    set_waiting(*st, id, true);
    c.request_bytes = 0;
    std::optional<rt::Duration> then_limit;
    if (first || buffer.size() > 0) {
      if (!first) c.request_started = Clock::now();
      c.limit(head_limit);
    } else {
      c.limit(st->limits.idle);
      then_limit = head_limit;
    }

    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the declared length is judged below
    parser.eager(false);
    error_code ec = co_await feed(c, buffer, parser, true, then_limit);
    if (ec) {
      // A request that cannot be read: answered when it is malformed, the
      // connection dropped when the client went or was too slow.
      if (is_parse_error(ec)) {
        const HttpAnswer malformed{.status = 400, .content_type = "text/plain; charset=utf-8",
                                   .body = fmt::format("Failed to read the request: {}", ec.message())};
        co_await refuse(c, *st, malformed, 11);
      }
      co_return;
    }
    set_waiting(*st, id, false);
    c.deadline = c.request_started + st->limits.receive;

    const auto& req = parser.get();
    const unsigned version = req.version();
    const RequestHead head = request_head_of(parser);
    if (auto refusal = refuse_head(head)) {
      co_await refuse(c, *st, *refusal, version);
      co_return;
    }
    if (const auto expect = req.find(http::field::expect);
        expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, version};
      co_await http::async_write(c.socket, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }

    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);
    const std::optional<rt::Duration> same_limit;
    ec = co_await feed(c, buffer, parser, false, same_limit);
    if (ec == http::error::body_limit) {
      const HttpAnswer too_long = body_too_long();
      co_await refuse(c, *st, too_long, version);
      co_return;
    }
    if (ec) {
      if (is_parse_error(ec)) {
        const HttpAnswer failed = body_read_failed(ec.message());
        co_await refuse(c, *st, failed, version);
      }
      co_return;
    }

    const bool keep_alive = parser.get().keep_alive();
    auto parsed = parse_body(parser.get().body());
    HttpAnswer answer;
    if (auto* refusal = std::get_if<HttpAnswer>(&parsed)) {
      answer = std::move(*refusal);
    } else {
      // The call itself has no time limit.
      c.no_limit();
      auto handling = handle_mcp_post(st->router, std::move(std::get<nlohmann::json>(parsed)));
      answer = co_await std::move(handling);
    }
    co_await write_answer(c, *st, answer, version, keep_alive);
    if (!keep_alive) break;
  }
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Marks the connection ended and stops its watchdog, however the session
// ends.
class EndOfConnection {
 public:
  explicit EndOfConnection(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  EndOfConnection(const EndOfConnection&) = delete;
  EndOfConnection& operator=(const EndOfConnection&) = delete;
  ~EndOfConnection() {
    c_->ended = true;
    c_->watchdog.cancel();
  }

 private:
  std::shared_ptr<Connection> c_;
};

// One connection's place among the max_connections, and its entry among
// the tracked ones; both go together when the connection's coroutine ends,
// however it ends, so that the acceptor never sees a freed slot whose
// connection is still listed, or the reverse.
class Place {
 public:
  explicit Place(std::shared_ptr<State> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    id_ = st_->next_id++;
    st_->tracked.emplace(id_, State::Tracked{.connection = {}, .since = Clock::now()});
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    std::lock_guard lock(st_->mu);
    st_->tracked.erase(id_);
    --st_->connections;
    st_->slot_freed.notify_waiters();
  }
  void hold(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(st_->mu);
    st_->tracked.at(id_).connection = c;
  }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<State> st_;
  std::uint64_t id_ = 0;
};

rt::Task<void> serve_connection(std::shared_ptr<State> st, tcp::socket socket) {
  Place place(st);
  try {
    auto c = std::make_shared<Connection>(std::move(socket));
    place.hold(c);
    EndOfConnection end(c);
    auto executor = c->socket.get_executor();
    asio::co_spawn(executor, watch_deadline(c, tick_of(st->limits)), [](std::exception_ptr) {});
    co_await serve_requests(st, *c, place.id());
  } catch (const std::exception&) {
    // The connection failed (reset, closed at its time limit while
    // writing): it ends here, and nothing else is affected.
  }
}

bool passing_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec.value() == EPROTO || ec == asio::error::connection_reset;
}

bool resource_accept_error(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// Asks the connection that has waited longest for a request's head to give
// way, unless one is giving way already; false when every connection is
// busy with a request. It closes on its own strand if it still waits by
// then; if not, the acceptor hears of it and looks again.
bool ask_one_to_give_way(const std::shared_ptr<State>& st) {
  std::shared_ptr<Connection> victim;
  std::uint64_t victim_id = 0;
  {
    std::lock_guard lock(st->mu);
    State::Tracked* oldest = nullptr;
    for (auto& [id, t] : st->tracked) {
      if (t.giving_way) return true;  // one newcomer, one connection closed
      if (!t.waiting || (oldest && oldest->since <= t.since)) continue;
      oldest = &t;
      victim_id = id;
    }
    if (oldest == nullptr) return false;
    victim = oldest->connection.lock();
    if (!victim) return true;  // ending already: its slot frees by itself
    oldest->giving_way = true;
  }
  asio::post(victim->socket.get_executor(), [st, victim, victim_id] {
    bool still_waiting = false;
    {
      std::lock_guard lock(st->mu);
      auto it = st->tracked.find(victim_id);
      if (it != st->tracked.end()) {
        still_waiting = it->second.waiting;
        it->second.giving_way = still_waiting;
      }
    }
    if (still_waiting) {
      // Its pending read ends, and with it the connection and its slot.
      error_code ignored;
      victim->socket.close(ignored);
    } else {
      st->slot_freed.notify_waiters();
    }
  });
  return true;
}

// A slot for a connection just accepted: a free one, or one that an idle or
// slow connection gives up; while every connection is busy with a request,
// the new one waits. False when the server stopped meanwhile.
rt::Task<bool> take_slot(std::shared_ptr<State> st) {
  for (;;) {
    auto freed = st->slot_freed.waiter();
    if (stopped(*st)) co_return false;
    {
      std::lock_guard lock(st->mu);
      if (st->connections < st->limits.max_connections) {
        ++st->connections;
        co_return true;
      }
    }
    ask_one_to_give_way(st);
    co_await freed.wait();
  }
}

rt::Task<std::string> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    error_code ec;
    // Each connection on a strand of its own: its reads, writes and timer
    // never run at once on two runtime threads.
    auto connection_strand = asio::make_strand(rt::executor());
    tcp::socket socket =
        co_await st->acceptor.async_accept(connection_strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopped(*st)) co_return std::string(kStopped);
      if (passing_accept_error(ec)) continue;
      if (resource_accept_error(ec)) {
        // Out of descriptors or memory for now: connections already open
        // keep being served; try again in a moment.
        co_await rt::sleep_for(std::chrono::seconds(1));
        continue;
      }
      auto text = fmt::format("accept on 127.0.0.1:{}: {}", st->bound_port, error_text(ec));
      st->log_failure(text);
      co_return text;
    }
    // Other accounts on this machine may reach the port too; only our own
    // user's programs (the VM's QEMU among them) are served, and only while
    // the client still holds its end: a closed socket has no owner to
    // judge. The rest close unanswered, before they take a slot.
    if (!peer_is_own_user(socket.native_handle())) continue;
    if (!co_await take_slot(st)) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(st, std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace

McpServer::McpServer(McpRouter router, std::uint16_t port, ServerLimits limits)
    : st_(std::make_shared<State>(std::move(router), port, limits)) {}

std::optional<std::string> McpServer::bind() {
  std::lock_guard lock(st_->mu);
  if (st_->bound) return std::nullopt;
  const tcp::endpoint addr(asio::ip::make_address_v4("127.0.0.1"), st_->requested_port);
  error_code ec;
  auto& acceptor = st_->acceptor;
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    auto text = fmt::format("listen on 127.0.0.1:{}: {}", st_->requested_port, error_text(ec));
    st_->log_failure(text);
    return text;
  }
  st_->bound = true;
  st_->bound_port = acceptor.local_endpoint(ec).port();
  record_port_in_force(st_->bound_port);
  return std::nullopt;
}

std::uint16_t McpServer::port() const {
  std::lock_guard lock(st_->mu);
  return st_->bound_port;
}

rt::Task<std::string> McpServer::serve(McpServer server) {
  if (auto failure = server.bind()) co_return *failure;
  auto st = server.st_;
  co_return co_await asio::co_spawn(st->strand, accept_loop(st), asio::use_awaitable);
}

void McpServer::stop() {
  st_->stopped = true;
  st_->slot_freed.notify_waiters();
  asio::post(st_->strand, [st = st_] {
    error_code ignored;
    st->acceptor.close(ignored);
  });
}

}  // namespace core::mcp
