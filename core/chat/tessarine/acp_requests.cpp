// Frames to the agent, requests and their answers, and the two ends of a
// connection that come from this side: a transport failure and a stop.
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "core/chat/tessarine/acp_impl.hpp"
#include "core/chat/tessarine/ssh.hpp"
#include "core/chat/tessarine/stderr_text.hpp"

namespace core::tessarine {

namespace {

// Bounds how long one frame may hold writer_mu when the agent has stopped reading its input.
constexpr std::chrono::milliseconds kWriteTimeout{10'000};

// True when every byte went out.
rt::Task<bool> write_all(asio::posix::stream_descriptor& writer, const std::string& bytes) {
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_write(writer, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  // An error comes back as false instead of being thrown, so write_frame_for can tell a failed
  // write from a timeout.
  co_return !ec && n == bytes.size();
}

}  // namespace

void TessarineAcp::Impl::kill_and_reap(std::shared_ptr<rt::Child> child) {
  if (child) kill_child_tree(*child);
  // The exit watcher started with the process waits for it and reaps it.
}

// Takes the map by value, already detached from the shared state, so a waiting request() can wake
// without meeting inner_mu held here.
void TessarineAcp::Impl::answer_closed(std::map<std::int64_t, rt::OneshotSender<Answer>> pending) {
  for (auto& [id, tx] : pending) tx.send(Answer(TessarineError::connection_closed()));
}

// The caller must hold inner_mu. The child and the waiting requests are moved out so that
// release() can deal with them after the lock is dropped; a second call finds nothing left to
// take. next_request_id is not reset, so after ids 1 to 3 the next launch starts at 4.
EndedConnection TessarineAcp::Impl::take_connection() {
  cancelling.store(false);
  inner.turns = 0;
  inner.deferred.clear();
  EndedConnection ended{std::move(inner.child), std::move(inner.pending)};
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  inner.pending.clear();
  return ended;
}

void TessarineAcp::Impl::release(EndedConnection ended) {
  answer_closed(std::move(ended.pending));
  kill_and_reap(std::move(ended.child));
}

// Holds writer_mu for the whole write, so two frames cannot mix on the pipe. A failed or late
// write ends the whole connection, because part of a frame may already be out.
rt::Task<void> TessarineAcp::write_frame_for(std::uint64_t generation, nlohmann::json value) {
  auto& d = *impl_;
  std::optional<std::string> failure;
  {
    auto guard = co_await d.writer_mu.lock();
    // stop() may leave an old writer in place while another write holds the lock; comparing both
    // generations keeps a frame from reaching it.
    if (!d.writer || d.writer->generation != generation || d.generation.load() != generation)
      throw TessarineError::connection_closed();
    if (d.status.borrow().kind == AcpStatus::Kind::Error) throw TessarineError::connection_closed();
    std::string bytes;
    try {
      // Throws on a string that is not UTF-8. Nothing has been written by then, so only this call
      // fails and the connection stays up.
      bytes = value.dump();
    } catch (const nlohmann::json::exception& e) {
      throw TessarineError::handshake(fmt::format("serialize request: {}", e.what()));
    }
    bytes.push_back('\n');
    auto written = co_await rt::with_timeout(d.scaled(kWriteTimeout), write_all(*d.writer->writer, bytes));
    if (written && *written) co_return;
    failure = written ? "agent stdin write failed" : "agent stdin write timed out";
    d.writer.reset();  // closes the agent's standard input
  }
  // Called with writer_mu already released, since fail_transport_for locks it too.
  co_await Impl::fail_transport_for(shared_from_this(), generation, *failure);
  throw TessarineError::connection_closed();
}

rt::Task<nlohmann::json> TessarineAcp::request(std::string method, nlohmann::json params, std::uint64_t generation) {
  auto& d = *impl_;
  auto [tx, rx] = rt::oneshot<Answer>();
  std::int64_t id = 0;
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.generation.load() != generation) throw TessarineError::connection_closed();
    id = d.inner.next_request_id++;
    // Registered before the frame is written, because the reader may see the answer before the
    // write returns.
    d.inner.pending.emplace(id, std::move(tx));
  }
  nlohmann::json frame = nlohmann::json::object();
  frame["id"] = id;
  frame["jsonrpc"] = "2.0";
  frame["method"] = method;
  frame["params"] = std::move(params);

  std::optional<TessarineError> write_error;
  try {
    co_await write_frame_for(generation, std::move(frame));
  } catch (const TessarineError& e) {
    write_error = e;
  }
  if (write_error) {
    bool was_pending = false;
    {
      auto guard = co_await d.inner_mu.lock();
      // Whoever removes the entry decides the outcome. Zero erased means an answer or a teardown
      // is already on its way through rx.
      was_pending = d.inner.pending.erase(id) > 0;
    }
    if (was_pending) throw *write_error;
    // A teardown or the reader took the entry meanwhile: its answer wins.
    auto answer = co_await rx.recv();
    if (!answer) throw *write_error;
    if (auto* err = std::get_if<TessarineError>(&*answer)) throw *err;
    co_return std::get<nlohmann::json>(std::move(*answer));
  }

  auto limit = request_timeout(method);
  // Three layers: an empty outer value is a timeout, an empty inner one a sender dropped without
  // answering, and the variant holds a result or an error.
  auto answer = co_await rt::with_timeout(d.scaled(limit), rx.recv());
  if (!answer) {
    {
      auto guard = co_await d.inner_mu.lock();
      // An answer that comes later finds no entry, and handle_response drops it.
      d.inner.pending.erase(id);
    }
    throw TessarineError::rpc(fmt::format("{} timed out after {}s", method, limit.count()));
  }
  if (!*answer) throw TessarineError::connection_closed();
  if (auto* err = std::get_if<TessarineError>(&**answer)) throw *err;
  co_return std::get<nlohmann::json>(std::move(**answer));
}

rt::Task<void> TessarineAcp::Impl::write_response(std::shared_ptr<TessarineAcp> self, nlohmann::json id,
                                                  std::uint64_t g, nlohmann::json answer) {
  nlohmann::json frame = std::move(answer);
  frame["id"] = std::move(id);
  frame["jsonrpc"] = "2.0";
  co_await self->write_frame_for(g, std::move(frame));
}

// Read under inner_mu, which stop() and fail_transport_for also hold when they change the status,
// so generation and status belong together.
rt::Task<AcpLease> TessarineAcp::lease() {
  auto& d = *impl_;
  auto guard = co_await d.inner_mu.lock();
  co_return AcpLease{d.session_id.borrow(), d.generation.load(), d.status.borrow()};
}

// Works in two steps: claim the failure and take the connection under inner_mu, then, once the
// writer is closed, lock again and publish the error.
rt::Task<void> TessarineAcp::Impl::fail_transport_for(std::shared_ptr<TessarineAcp> self, std::uint64_t g,
                                                      std::string text) {
  auto& d = *self->impl_;
  std::string message = std::move(text);
  EndedConnection ended;
  {
    auto guard = co_await d.inner_mu.lock();
    auto kind = d.status.borrow().kind;
    if (d.generation.load() != g || kind == AcpStatus::Kind::Error || kind == AcpStatus::Kind::Closed ||
        d.inner.failure_marker == g)
      co_return;
    // While set, a second failure of this generation returns early and handle_process_exit does
    // not report a plain close instead.
    d.inner.failure_marker = g;
    if (self->current_transport().is_local()) {
      auto lines = self->recent_stderr_lines();
      if (auto why = distill_local_failure(lines))
        message += "\n" + *why;
      else if (auto tail = stderr_tail_for_display(lines, 3))
        message += "\n" + *tail;
    }
    ended = d.take_connection();
  }
  release(std::move(ended));
  {
    auto guard = co_await d.writer_mu.lock();
    if (d.writer && d.writer->generation == g) d.writer.reset();
  }
  std::vector<AcpEvent> events;
  auto guard = co_await d.inner_mu.lock();
  if (d.inner.failure_marker == g) d.inner.failure_marker.reset();
  auto kind = d.status.borrow().kind;
  // Checked again because the lock was free in between: if stop() moved the generation from 4 to
  // 5, failure 4 is not reported.
  if (d.generation.load() == g && kind != AcpStatus::Kind::Error && kind != AcpStatus::Kind::Closed) {
    d.status.send(AcpStatus::error(message));
    events.push_back(acp_event::ConnectionError{message});
    co_await d.broadcast(std::move(events));
    emit_log(d.log, models::LogLevel::Error, message);
  }
}

rt::Task<void> TessarineAcp::stop() {
  auto& d = *impl_;
  EndedConnection ended;
  {
    auto guard = co_await d.inner_mu.lock();
    // Loops and writes still carrying the old number see the mismatch and give up.
    d.generation.fetch_add(1);
    d.status.send(AcpStatus::closed());
    d.inner.failure_marker.reset();
    ended = d.take_connection();
  }
  Impl::release(std::move(ended));
  // Does not wait for a write in progress.
  if (auto guard = d.writer_mu.try_lock()) d.writer.reset();
}

}  // namespace core::tessarine
