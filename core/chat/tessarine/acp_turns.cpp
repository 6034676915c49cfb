// Prompt turns, their cancel, and the changes of session: switch, reset and
// the agent's own list of sessions.
#include <fmt/format.h>

#include "core/chat/tessarine/acp_impl.hpp"
#include "core/chat/tessarine/saved_session.hpp"

namespace core::tessarine {

// Admits a turn while holding inner_mu, so the generation check, the status check and the new
// count are one step. A stale generation is refused without an event; a wrong state is also
// broadcast as an error. Ready admits local and other prompts alike, while Prompting admits only a
// local one on top of a counted turn: with turns at 1, a local prompt raises it to 2 and any other
// is refused.
rt::Task<TurnBegin> TessarineAcp::begin_turn(std::uint64_t generation, bool local) {
  auto& d = *impl_;
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.generation.load() != generation) co_return TurnBegin::RefusedSilently;
    auto kind = d.status.borrow().kind;
    const bool allowed = !d.inner.failure_marker &&
                         (kind == AcpStatus::Kind::Ready ||
                          (kind == AcpStatus::Kind::Prompting && local && d.inner.turns > 0));
    if (allowed) {
      ++d.inner.turns;
      d.status.send(AcpStatus::prompting());
      // The flag may still be set from a cancel of an earlier turn, and must not carry over into
      // this one.
      d.cancelling.store(false);
      co_return TurnBegin::Began;
    }
  }
  // The guard's scope has ended, so inner_mu is not held while the broadcast is awaited.
  std::vector<AcpEvent> refused;
  refused.push_back(acp_event::Error{"agent not ready"});
  co_await d.broadcast(std::move(refused));
  co_return TurnBegin::RefusedNotReady;
}

rt::Task<void> TessarineAcp::send_prompt(std::string session_id, std::string text, std::uint64_t generation) {
  nlohmann::json block = nlohmann::json::object();
  block["text"] = std::move(text);
  block["type"] = "text";
  nlohmann::json params = nlohmann::json::object();
  params["prompt"] = nlohmann::json::array({std::move(block)});
  params["sessionId"] = std::move(session_id);

  nlohmann::json result;
  // C++ forbids co_await inside a catch handler, so the error is copied out and the turn is closed
  // below. Only TessarineError is handled; another exception leaves this coroutine.
  std::optional<TessarineError> failure;
  try {
    result = co_await request("session/prompt", std::move(params), generation);
  } catch (const TessarineError& e) {
    failure = e;
  }
  if (!failure) {
    acp_event::TurnEnd end;
    if (result.is_object()) {
      auto reason = result.find("stopReason");
      // A result without a string stopReason still ends the turn, with stop_reason left unset.
      if (reason != result.end() && reason->is_string()) end.stop_reason = reason->get<std::string>();
    }
    co_await finish_turn(generation, AcpEvent(std::move(end)));
  } else if (failure->kind() == TessarineError::Kind::ConnectionClosed) {
    // Whoever ended the connection reports it.
    co_await abort_turn(generation);
  } else {
    co_await finish_turn(generation, AcpEvent(acp_event::Error{failure->what()}));
  }
}

// Takes back one counted turn and sends neither an event nor a status. After a change of
// generation the count is left alone, and the test for more than 0 keeps it from going negative.
rt::Task<void> TessarineAcp::abort_turn(std::uint64_t generation) {
  auto& d = *impl_;
  auto guard = co_await d.inner_mu.lock();
  if (d.generation.load() == generation && d.inner.turns > 0) --d.inner.turns;
}

// Does nothing unless a prompt is running and a session id is known. The id and the generation are
// taken under one lock, so they belong together when the frame is written after its release.
rt::Task<void> TessarineAcp::cancel() {
  auto& d = *impl_;
  std::string session;
  std::uint64_t generation = 0;
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.status.borrow().kind != AcpStatus::Kind::Prompting) co_return;
    auto id = d.session_id.borrow();
    if (!id) co_return;
    session = std::move(*id);
    // Set before the frame goes out, so the flag already stands when the agent reacts.
    d.cancelling.store(true);
    generation = d.generation.load();
  }
  nlohmann::json params = nlohmann::json::object();
  params["sessionId"] = std::move(session);
  // The frame carries no "id", which makes it a JSON-RPC notification: no reply will come, and
  // none is awaited.
  nlohmann::json frame = nlohmann::json::object();
  frame["jsonrpc"] = "2.0";
  frame["method"] = "session/cancel";
  frame["params"] = std::move(params);
  try {
    co_await write_frame_for(generation, std::move(frame));
  } catch (const std::exception&) {
    // A cancel that cannot be written has nothing left to cancel.
  }
}

// The shared_ptr is taken by value, so the coroutine keeps the client alive until start_with is
// done, even if its other owners let go.
rt::Task<void> TessarineAcp::Impl::restart(std::shared_ptr<TessarineAcp> self, std::uint64_t expected) {
  co_await self->start_with(expected);
}

// session_change is held from the stop to the spawn, so a switch and a reset cannot interleave.
// When the id cannot be written, the error is broadcast, the restart is spawned all the same, and
// the caller then gets the exception.
rt::Task<void> TessarineAcp::switch_session(std::string session_id) {
  auto& d = *impl_;
  std::optional<std::string> failure;
  {
    auto guard = co_await d.session_change.lock();
    co_await stop();
    emit_cleared();
    // Read after stop(), so start_with is given the generation as the stop left it.
    const auto g = d.generation.load();
    failure = write_switched_session_id(d.paths->session_id_file, session_id);
    if (failure) d.events.send(acp_event::Error{"session switch failed: " + *failure});
    rt::spawn(Impl::restart(shared_from_this(), g));
  }
  if (failure) throw core::Error(*failure);
}

rt::Task<void> TessarineAcp::reset_session() {
  auto& d = *impl_;
  auto guard = co_await d.session_change.lock();
  co_await stop();
  emit_cleared();
  const auto g = d.generation.load();
  // Done before the spawn, so the restart cannot run ahead of the clearing.
  clear_saved_session_id();
  rt::spawn(Impl::restart(shared_from_this(), g));
}

// Any status but Ready throws, Prompting included. A reply of the wrong shape is no error: it
// gives an empty list.
rt::Task<std::vector<AcpSessionSummary>> TessarineAcp::list_sessions_acp() {
  auto lease_now = co_await lease();
  if (lease_now.status.kind != AcpStatus::Kind::Ready) throw TessarineError::rpc("agent not ready");
  // The leased generation ties the request to the same connection whose status was just checked.
  auto result = co_await request("session/list", nlohmann::json::object(), lease_now.generation);
  std::vector<AcpSessionSummary> out;
  if (!result.is_object()) co_return out;
  auto sessions = result.find("sessions");
  if (sessions == result.end() || !sessions->is_array()) co_return out;
  // A value of the wrong type counts as absent: a title of 7 gives nullopt, as a missing title
  // does.
  auto text_of = [](const nlohmann::json& entry, const char* key) -> std::optional<std::string> {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (auto& entry : *sessions) {
    if (!entry.is_object()) continue;
    auto id = text_of(entry, "sessionId");
    // The id is the one required field: {"sessionId":"s1"} is kept with the other three unset,
    // while an empty or non-string id drops the entry.
    if (!id || id->empty()) continue;
    out.push_back(AcpSessionSummary{*id, text_of(entry, "cwd"), text_of(entry, "title"), text_of(entry, "updatedAt")});
  }
  co_return out;
}

}  // namespace core::tessarine
