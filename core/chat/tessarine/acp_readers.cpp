// What comes back from the agent: its standard output (answers, its own
// requests, notifications), its standard error, the end of either, the exit
// of the process, and the end of a prompt turn.
#include <fcntl.h>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/document.hpp"
#include "core/chat/tessarine/acp_impl.hpp"
#include "core/chat/tessarine/session_update.hpp"
#include "core/chat/tessarine/ssh.hpp"

namespace core::tessarine {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kPipeBytes = 1 << 20;

// Lines of a pipe with a cap on their length. A line over the cap is either
// an error (TooLong) or, when `cut`, its first `cap` bytes, the rest of it
// read and dropped. Memory stays below the cap plus one read.
class AgentLines {
 public:
  enum class Kind { Line, End, TooLong };
  struct Next {
    Kind kind = Kind::End;
    std::string line;  // without its line feed
  };

  explicit AgentLines(rt::UniqueFd fd)
      : stream_(rt::executor(), fd.release()), chunk_(std::make_unique<char[]>(kReadChunk)) {}

  rt::Task<Next> next(std::size_t cap, bool cut) {
    std::optional<std::string> kept;  // the start of a line over the cap, when cutting
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        Next out{Kind::Line, {}};
        if (kept) {
          out.line = std::move(*kept);
        } else if (nl - start_ > cap) {
          if (!cut) co_return Next{Kind::TooLong, {}};
          out.line = buf_.substr(start_, cap);
        } else {
          out.line = buf_.substr(start_, nl - start_);
        }
        start_ = scan_ = nl + 1;
        compact();
        co_return out;
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ > cap) {
        if (!cut) co_return Next{Kind::TooLong, {}};
        if (!kept) kept = buf_.substr(start_, cap);
        buf_.clear();
        start_ = scan_ = 0;
      }
      if (eof_) {
        if (kept) co_return Next{Kind::Line, std::move(*kept)};
        if (start_ < buf_.size()) {
          Next out{Kind::Line, buf_.substr(start_)};
          buf_.clear();
          start_ = scan_ = 0;
          co_return out;
        }
        co_return Next{Kind::End, {}};
      }
      boost::system::error_code ec;
      std::size_t n = co_await stream_.async_read_some(asio::buffer(chunk_.get(), kReadChunk),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk_.get(), n);
      }
    }
  }

 private:
  void compact() {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = scan_ = 0;
    } else if (start_ >= kReadChunk) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
  }

  asio::posix::stream_descriptor stream_;
  std::unique_ptr<char[]> chunk_;
  std::string buf_;
  std::size_t start_ = 0;  // first byte not yet returned
  std::size_t scan_ = 0;   // buf_[start_, scan_) holds no line feed
  bool eof_ = false;
};

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<nlohmann::json> request_id(const nlohmann::json& msg) {
  auto it = msg.find("id");
  if (it == msg.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return *it;
  }
  // A string id is an id too: the agent waits for an answer that echoes it.
  if (it->is_string()) return *it;
  return std::nullopt;
}

nlohmann::json params_of(const nlohmann::json& msg) {
  auto it = msg.find("params");
  return it == msg.end() ? nlohmann::json::object() : *it;
}

// The tool a permission request is about, as the log names it.
std::string permission_tool_label(const nlohmann::json& params) {
  auto call = params.find("toolCall");
  if (call == params.end() || !call->is_object()) return "(tool)";
  auto title = call->find("title");
  if (title != call->end()) return title->is_string() ? title->get<std::string>() : "(tool)";
  auto name = call->find("name");
  if (name != call->end()) return name->is_string() ? name->get<std::string>() : "(tool)";
  return "(tool)";
}

std::optional<std::string> chosen_option_id(const nlohmann::json& params) {
  auto options = params.find("options");
  if (options == params.end() || !options->is_array() || options->empty()) return std::nullopt;
  const nlohmann::json* chosen = &options->front();
  for (auto& option : *options) {
    if (!option.is_object()) continue;
    auto kind = option.find("kind");
    if (kind != option.end() && kind->is_string() && kind->get_ref<const std::string&>().starts_with("allow")) {
      chosen = &option;
      break;
    }
  }
  if (!chosen->is_object()) return std::nullopt;
  auto id = chosen->find("optionId");
  if (id == chosen->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

nlohmann::json cancelled_outcome() {
  nlohmann::json outcome = nlohmann::json::object();
  outcome["outcome"] = "cancelled";
  return outcome;
}

}  // namespace

rt::Task<void> TessarineAcp::Impl::run_stdout_loop(std::shared_ptr<TessarineAcp> self, rt::UniqueFd out,
                                                   std::uint64_t g, std::shared_ptr<std::atomic<std::uint64_t>> progress) {
  auto& d = *self->impl_;
  // A streamed answer comes in lines of many kilobytes: a larger pipe (where
  // allowed) and larger reads let the agent write on while a line is handled.
  ::fcntl(out.get(), F_SETPIPE_SZ, kPipeBytes);
  AgentLines lines(std::move(out));
  for (;;) {
    auto next = co_await lines.next(kMaxStdoutLine, false);
    progress->fetch_add(1);
    if (next.kind == AgentLines::Kind::End) break;
    if (next.kind == AgentLines::Kind::TooLong) {
      co_await fail_transport_for(self, g, "agent output line exceeds 32 MiB");
      break;
    }
    if (d.generation.load() != g) break;
    auto raw = strip_line_end(next.line);
    if (raw.empty()) continue;
    // Bytes that are not UTF-8 are replaced; the connection goes on.
    std::string text = text::is_utf8(raw) ? std::string(raw) : text::utf8_lossy(raw);
    // Read as every outside input is: at most 128 levels deep, so that
    // neither reading nor copying a message can exhaust this thread's stack.
    // A name given twice keeps its last value, as the agents' own readers do.
    nlohmann::json msg;
    try {
      msg = core::json::parse_document(text).value;
    } catch (const core::json::Error&) {
      emit_log(d.log, models::LogLevel::Warn,
               fmt::format("acp non-json line: {}", cut_agent_text(text, kMaxLoggedAgentBytes)));
      continue;
    }
    if (d.generation.load() != g) continue;
    co_await dispatch(self, std::move(msg), g);
    progress->fetch_add(1);
  }
  co_await handle_process_exit(self, g);
}

rt::Task<void> TessarineAcp::Impl::dispatch(std::shared_ptr<TessarineAcp> self, nlohmann::json msg, std::uint64_t g) {
  if (!msg.is_object()) co_return;
  auto method_it = msg.find("method");
  const bool method_is_string = method_it != msg.end() && method_it->is_string();
  std::string method = method_is_string ? method_it->get<std::string>() : std::string();
  auto id = request_id(msg);
  if (id && !method.empty()) {
    co_await handle_server_request(self, std::move(*id), method, params_of(msg), g);
  } else if (id) {
    co_await handle_response(self, *id, msg, g);
  } else if (method_is_string) {
    co_await handle_notification(self, method, params_of(msg), g);
  }
}

rt::Task<void> TessarineAcp::Impl::handle_server_request(std::shared_ptr<TessarineAcp> self, nlohmann::json id,
                                                         std::string method, nlohmann::json params, std::uint64_t g) {
  auto& d = *self->impl_;
  nlohmann::json answer = nlohmann::json::object();
  if (method == "session/request_permission") {
    auto label = cut_agent_text(permission_tool_label(params), kMaxLoggedAgentBytes);
    auto option = chosen_option_id(params);
    if (d.cancelling.load()) {
      // The user is cancelling this turn: nothing it asks for is allowed.
      emit_log(d.log, models::LogLevel::Info,
               fmt::format("permission for tool '{}' cancelled: the turn is being cancelled", label));
      answer["result"]["outcome"] = cancelled_outcome();
    } else {
      emit_log(d.log, models::LogLevel::Info,
               fmt::format("auto-allow permission for tool '{}' (option={})", label,
                           option ? fmt::format("Some({})", cut_agent_text(nlohmann::json(*option).dump(
                                                                              -1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace),
                                                                          kMaxLoggedAgentBytes))
                                  : std::string("None")));
      if (option) {
        nlohmann::json outcome = nlohmann::json::object();
        outcome["optionId"] = *option;
        outcome["outcome"] = "selected";
        answer["result"]["outcome"] = std::move(outcome);
      } else {
        answer["result"]["outcome"] = cancelled_outcome();
      }
    }
  } else {
    auto shown = cut_agent_text(method, kMaxLoggedAgentBytes);
    emit_log(d.log, models::LogLevel::Warn, fmt::format("unhandled server request: method={}", shown));
    answer["error"]["code"] = -32601;
    answer["error"]["message"] = fmt::format("method '{}' not implemented by lunaric-desktop", method);
  }
  try {
    co_await write_response(self, std::move(id), g, std::move(answer));
  } catch (const std::exception&) {
    // The agent is gone or its input is stuck: nothing to answer to.
  }
}

rt::Task<void> TessarineAcp::Impl::handle_response(std::shared_ptr<TessarineAcp> self, nlohmann::json id,
                                                   nlohmann::json msg, std::uint64_t g) {
  auto& d = *self->impl_;
  if (!id.is_number_integer()) co_return;  // never one of ours
  const auto key = id.get<std::int64_t>();
  std::optional<rt::OneshotSender<Answer>> tx;
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.generation.load() == g) {
      auto it = d.inner.pending.find(key);
      if (it != d.inner.pending.end()) {
        tx.emplace(std::move(it->second));
        d.inner.pending.erase(it);
      }
    }
  }
  if (!tx) co_return;
  if (auto result = msg.find("result"); result != msg.end()) {
    tx->send(Answer(std::in_place_index<0>, std::move(*result)));
  } else if (auto error = msg.find("error"); error != msg.end()) {
    std::string message = "unknown rpc error";
    if (error->is_object()) {
      auto m = error->find("message");
      if (m != error->end() && m->is_string()) message = m->get<std::string>();
    }
    tx->send(Answer(std::in_place_index<1>, TessarineError::rpc(message)));
  } else {
    tx->send(Answer(std::in_place_index<0>, nullptr));
  }
}

rt::Task<void> TessarineAcp::Impl::handle_notification(std::shared_ptr<TessarineAcp> self, std::string method,
                                                       nlohmann::json params, std::uint64_t g) {
  auto& d = *self->impl_;
  auto guard = co_await d.inner_mu.lock();
  if (d.generation.load() != g || d.status.borrow().kind == AcpStatus::Kind::Error) co_return;
  auto event = session_update_event(method, params, d.cancelling.load(), d.log);
  if (!event) co_return;
  std::vector<AcpEvent> batch;
  batch.push_back(std::move(*event));
  co_await d.broadcast(std::move(batch));
}

rt::Task<void> TessarineAcp::Impl::handle_process_exit(std::shared_ptr<TessarineAcp> self, std::uint64_t g) {
  auto& d = *self->impl_;
  EndedConnection ended;
  {
    auto guard = co_await d.inner_mu.lock();
    if (d.generation.load() != g || d.inner.output_ended == g) co_return;
    d.inner.output_ended = g;
    if (d.status.borrow().kind != AcpStatus::Kind::Error && d.inner.failure_marker != g) {
      d.status.send(AcpStatus::closed());
      std::vector<AcpEvent> ended;
      ended.push_back(acp_event::Ended{});
      co_await d.broadcast(std::move(ended));
    }
    ended = d.take_connection();
  }
  if (auto guard = d.writer_mu.try_lock()) {
    if (d.writer && d.writer->generation == g) d.writer.reset();
  }
  release(std::move(ended));
}

rt::Task<void> TessarineAcp::Impl::watch_exit(std::weak_ptr<TessarineAcp> client, std::shared_ptr<rt::Child> child,
                                              std::uint64_t g, std::chrono::milliseconds grace,
                                              std::shared_ptr<std::atomic<std::uint64_t>> progress) {
  try {
    (void)co_await child->wait();
  } catch (const std::exception&) {
    co_return;  // cannot be waited for: the end of its output decides
  }
  // The output normally ends with the process; something it started may
  // hold it open. Give the reader time while it is still taking lines.
  auto seen = progress->load();
  for (;;) {
    co_await rt::sleep_for(grace);
    auto now = progress->load();
    if (now == seen) break;
    seen = now;
  }
  auto self = client.lock();
  if (!self) co_return;
  co_await handle_process_exit(self, g);
}

rt::Task<void> TessarineAcp::Impl::run_stderr_loop(std::shared_ptr<TessarineAcp> self, rt::UniqueFd err,
                                                   std::uint64_t g, rt::OneshotSender<bool> done) {
  auto& d = *self->impl_;
  AgentLines lines(std::move(err));
  for (;;) {
    auto next = co_await lines.next(kMaxStderrLine, true);
    if (next.kind != AgentLines::Kind::Line) break;
    if (d.generation.load() != g) break;
    std::string text = text::is_utf8(next.line) ? std::move(next.line) : text::utf8_lossy(next.line);
    auto trimmed = text::trim_white_space(text);
    if (trimmed.empty()) continue;
    std::string line(trimmed);
    if (d.push_stderr(line, g))
      emit_log(d.log, models::LogLevel::Info,
               fmt::format("agent stderr: {}", cut_agent_text(line, kMaxLoggedAgentBytes)));
  }
  (void)done;  // dropped here: the drain sees the reader end
}

rt::Task<void> TessarineAcp::finish_turn(std::uint64_t generation, std::optional<AcpEvent> terminal) {
  auto& d = *impl_;
  auto guard = co_await d.inner_mu.lock();
  if (d.generation.load() != generation) co_return;
  const auto previous = d.inner.turns;
  if (d.inner.turns > 0) --d.inner.turns;
  if (d.status.borrow().kind != AcpStatus::Kind::Prompting) {
    d.inner.deferred.clear();
    co_return;
  }
  std::vector<AcpEvent> out;
  if (terminal) {
    const bool newer_turn_runs = previous >= 2;
    if (newer_turn_runs && std::holds_alternative<acp_event::TurnEnd>(*terminal)) {
      // dropped: the newer turn ends the chat's turn
    } else if (newer_turn_runs && std::holds_alternative<acp_event::Error>(*terminal)) {
      d.inner.deferred.push_back(std::move(*terminal));
    } else {
      out = std::move(d.inner.deferred);
      d.inner.deferred.clear();
      out.push_back(std::move(*terminal));
    }
  }
  if (previous < 2) {
    for (auto& e : d.inner.deferred) out.push_back(std::move(e));
    d.inner.deferred.clear();
  }
  co_await d.broadcast(std::move(out));
  if (previous < 2 && d.status.borrow().kind == AcpStatus::Kind::Prompting) {
    d.cancelling.store(false);
    d.status.send(AcpStatus::ready());
  }
}

}  // namespace core::tessarine
