// The inside of TessarineAcp, shared by its source files (acp_client.cpp,
// acp_launch.cpp, acp_requests.cpp, acp_readers.cpp, acp_turns.cpp) and by
// nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/oneshot.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/chat/tessarine/acp_client.hpp"

namespace core::tessarine {

namespace asio = boost::asio;

// What a request gets back: the agent's result or the failure.
using Answer = std::variant<nlohmann::json, TessarineError>;

inline constexpr std::size_t kRecentStderrLines = 60;

// The agent's standard input and the connection it belongs to.
struct TaggedWriter {
  std::unique_ptr<asio::posix::stream_descriptor> writer;
  std::uint64_t generation = 0;
};

// Connection state behind the inner lock.
struct AcpInner {
  std::optional<std::uint64_t> failure_marker;  // generation whose failure is being reported
  std::shared_ptr<rt::Child> child;
  std::vector<AcpEvent> deferred;
  std::map<std::int64_t, rt::OneshotSender<Answer>> pending;
  std::int64_t next_request_id = 1;
  // Ends (closed without a value) when the stderr reader of the connection
  // has ended.
  std::shared_ptr<rt::OneshotReceiver<bool>> stderr_reader;
  std::uint32_t turns = 0;
  // The generation whose end-of-output steps have run: they run once per
  // connection, whether the output ended or the process exit gave up on it.
  std::optional<std::uint64_t> output_ended;
};

// What an ended connection leaves: its process and its unanswered
// requests, taken out of AcpInner (see Impl::take_connection) and let go
// outside the lock (Impl::release).
struct EndedConnection {
  std::shared_ptr<rt::Child> child;
  std::map<std::int64_t, rt::OneshotSender<Answer>> pending;
};

struct TessarineAcp::Impl {
  Impl(std::shared_ptr<const TessarinePaths> p, LogSender l, AcpClientOptions o)
      : paths(std::move(p)), log(std::move(l)), options(o) {}

  std::shared_ptr<const TessarinePaths> paths;
  LogSender log;
  AcpClientOptions options;
  rt::Watch<AcpStatus> status{AcpStatus::idle()};
  rt::Watch<std::optional<std::string>> session_id{std::nullopt};
  rt::Broadcast<AcpEvent>::Sender events = rt::Broadcast<AcpEvent>::channel(kEventCapacity);

  mutable std::mutex config_mu;
  AcpTransport transport;
  ToolServerAddress tool_server;

  mutable std::mutex stderr_mu;
  std::deque<std::string> recent_stderr;

  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> cancelling{false};

  rt::AsyncMutex writer_mu;
  std::optional<TaggedWriter> writer;  // under writer_mu

  rt::AsyncMutex session_change;

  rt::AsyncMutex inner_mu;
  AcpInner inner;  // under inner_mu

  rt::Duration scaled(std::chrono::milliseconds nominal) const;

  // Under inner_mu: ends the turn state (no cancel, no turns, nothing
  // deferred) and takes the process and the unanswered requests out.
  EndedConnection take_connection();
  // Outside the lock: answers the requests "closed", then kills and reaps
  // the process.
  static void release(EndedConnection ended);

  // Launch (acp_launch.cpp).
  static rt::Task<std::optional<std::uint64_t>> start_once(std::shared_ptr<TessarineAcp> self,
                                                          std::optional<std::uint64_t> expected);
  static rt::Task<void> run_handshake(std::shared_ptr<TessarineAcp> self, std::uint64_t g);
  static rt::Task<void> drain_stderr_reader(std::shared_ptr<TessarineAcp> self, std::uint64_t g);
  static rt::Task<bool> publish_ready_if_current(std::shared_ptr<TessarineAcp> self, std::uint64_t g,
                                                 std::string session_id, bool persist);
  static rt::Task<std::optional<std::string>> clear_corrupt_npx_cache(std::filesystem::path dir);

  // Requests and connection ends (acp_requests.cpp).
  static rt::Task<void> write_response(std::shared_ptr<TessarineAcp> self, nlohmann::json id, std::uint64_t g,
                                       nlohmann::json answer);
  static rt::Task<void> fail_transport_for(std::shared_ptr<TessarineAcp> self, std::uint64_t g, std::string text);
  // Kills the process tree; the exit watcher of the process reaps it.
  static void kill_and_reap(std::shared_ptr<rt::Child> child);
  static void answer_closed(std::map<std::int64_t, rt::OneshotSender<Answer>> pending);

  // Readers (acp_readers.cpp).
  // `progress` counts the lines the reader has taken, for the exit watcher.
  static rt::Task<void> run_stdout_loop(std::shared_ptr<TessarineAcp> self, rt::UniqueFd out, std::uint64_t g,
                                        std::shared_ptr<std::atomic<std::uint64_t>> progress);
  static rt::Task<void> dispatch(std::shared_ptr<TessarineAcp> self, nlohmann::json msg, std::uint64_t g);
  static rt::Task<void> handle_server_request(std::shared_ptr<TessarineAcp> self, nlohmann::json id,
                                              std::string method, nlohmann::json params, std::uint64_t g);
  static rt::Task<void> handle_response(std::shared_ptr<TessarineAcp> self, nlohmann::json id, nlohmann::json msg,
                                        std::uint64_t g);
  static rt::Task<void> handle_notification(std::shared_ptr<TessarineAcp> self, std::string method,
                                            nlohmann::json params, std::uint64_t g);
  static rt::Task<void> run_stderr_loop(std::shared_ptr<TessarineAcp> self, rt::UniqueFd err, std::uint64_t g,
                                        rt::OneshotSender<bool> done);
  // Reaps the process; once it has exited and its output has stayed quiet
  // for `grace`, runs the end-of-output steps (they run once per
  // connection, so an output that ended first wins).
  static rt::Task<void> watch_exit(std::weak_ptr<TessarineAcp> client, std::shared_ptr<rt::Child> child,
                                   std::uint64_t g, std::chrono::milliseconds grace,
                                   std::shared_ptr<std::atomic<std::uint64_t>> progress);
  static rt::Task<void> handle_process_exit(std::shared_ptr<TessarineAcp> self, std::uint64_t g);
  bool push_stderr(const std::string& line, std::uint64_t g);
  void clear_recent_stderr();
  // Broadcasts events in order, waiting for a receiver that keeps up
  // rather than pushing out what it has not taken yet.
  rt::Task<void> broadcast(std::vector<AcpEvent> events);

  // Turns and sessions (acp_turns.cpp).
  static rt::Task<void> restart(std::shared_ptr<TessarineAcp> self, std::uint64_t expected);
};

}  // namespace core::tessarine
