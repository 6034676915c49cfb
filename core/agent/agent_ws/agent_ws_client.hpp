// The client of the agent's websocket (tessarine's web interface, reached on
// the host through the agent tunnel at ws://127.0.0.1:{port}/). While it is
// switched on it holds one connection: it provisions the API key through the
// web API the first time (kept in `agent_api_key`, see api_key_file.hpp),
// reads the agent's challenge, sends the connect request with the key,
// subscribes to every chat session (again every 3 s for new ones), publishes
// each JSON frame it receives as a WsEvent, answers pings, and reconnects
// with a backoff of 3 s doubling to 60 s.
//
//   auto ws = AgentWsClient::make(api, 10961, config_dir / "agent_api_key", log_tx,
//                                 [dir] { return agent_api::load_password(dir); });
//   auto events = ws->subscribe_events();      // WsEvent per frame
//   auto states = ws->subscribe_state();       // WsState
//   rt::spawn(drive_agent_ws(tunnel_rx, gate_rx, ws));   // switches it on and off
//
// Frames sent (compact JSON, members in byte order of their names):
//   {"id":"connect","method":"connect","params":{"auth":{"token":KEY},"maxProtocol":3,"minProtocol":1},"type":"req"}
//   {"id":"sub","method":"sessions.subscribe","params":{"sessionKeys":[...]},"type":"req"}
// a pong for each ping (same payload), a close when the client ends a
// connection.
//
// An attempt fails with one of these texts (the Backoff reason; logged once
// per run of identical errors as "agent ws error: {}", level warn):
//   "ensure_api_key: {web API error}"
//   "ensure_api_key: api_keys response missing api_key: {reply}"
//   "ensure_api_key: mkdir {dir}: {os error}"  "ensure_api_key: write key {file}: {os error}"
//   "ws connect: {error}"        TCP connect or upgrade failed; "ws connect: timed out after 10 s"
//   "ws closed before challenge" "ws read: {error}"  "ws read: timed out after 10 s"
//   "unexpected first frame: binary message of {n} bytes"
//   "ws send connect: {error}"
// Other lines on the log (category agent): "agent ws challenge: {first 180
// characters}", "agent ws connected", "agent ws disconnected cleanly" (info);
// "ws non-json frame ({parse error}): {first 120 characters}", "ws subscribe
// send failed: {error}" (warn).
//
// Bounds on what the agent can do to us: the connect, the upgrade, the
// challenge and the connect request share one time limit (10 s); a message
// larger than 16 MiB ends the connection; a connection on which nothing
// arrives for 60 s (pings are sent after 30 s) is ended.
//
// Each switch-on starts one run loop with a generation number of its own; a
// loop whose activation is over (switched off, or off and on again) ends at
// its next look at the switch, publishing nothing more, so a quick off/on
// never leaves two loops delivering the same frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/agent/agent_api/agent_api_client.hpp"
#include "core/agent/agent_ws/ws_state.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::agent_ws {

using LogSender = rt::Broadcast<models::LoggedEvent>::Sender;

// The client's timings and bounds; tests shorten them.
struct WsOptions {
  rt::Duration first_backoff = std::chrono::seconds(3);   // after a first failure; doubles
  rt::Duration max_backoff = std::chrono::seconds(60);
  rt::Duration reconnect_delay = std::chrono::seconds(3);  // after a clean end
  rt::Duration refresh_interval = std::chrono::seconds(3); // subscription refresh
  rt::Duration switch_poll = std::chrono::milliseconds(500);  // a wait looks at the switch this often
  rt::Duration handshake_limit = std::chrono::seconds(10);    // connect to connect request; also the close
  rt::Duration idle_limit = std::chrono::seconds(60);         // silence that ends a connection
  std::size_t max_message = std::size_t{16} << 20;
  // How the waits sleep; empty: rt::sleep_for.
  std::function<rt::Task<void>(rt::Duration)> sleep = {};
};

inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::size_t kChallengeLogChars = 180;
inline constexpr std::size_t kNonJsonLogChars = 120;

// The two requests, as sent.
std::string connect_request_frame(const std::string& api_key);
std::string subscribe_request_frame(const std::vector<std::string>& session_keys);

// An attempt's error without the timings libcurl writes into its texts
// ("... port 10961 after 3 ms: ..."), so that the same failure repeated is
// recognised as the same and logged once.
std::string failure_kind(std::string_view error);

class AgentWsClient : public std::enable_shared_from_this<AgentWsClient> {
 public:
  // Stopped, switched off, nothing started. `password` gives the web API's
  // password at each use (it may block: it is called on the pool).
  static std::shared_ptr<AgentWsClient> make(agent_api::AgentApiClient api, std::uint16_t port,
                                             std::filesystem::path key_file, LogSender log,
                                             std::function<std::string()> password, WsOptions options = {});

  AgentWsClient(const AgentWsClient&) = delete;
  AgentWsClient& operator=(const AgentWsClient&) = delete;
  ~AgentWsClient();

  WsState current_state() const;
  rt::Watch<WsState>::Receiver subscribe_state() const;
  // Every WsEvent from now on; a receiver more than 256 behind loses the oldest.
  rt::Broadcast<WsEvent>::Receiver subscribe_events() const;

  // Replaces the state and wakes every receiver, also when it is unchanged.
  void set_state(WsState state);
  // A LoggedEvent of category agent on the log sender (dropped with no receiver).
  void log(models::LogLevel level, std::string message);

  // Switches the client on (a new run loop starts at once) or off (the state
  // is Stopped at once; the loop ends within `switch_poll` of a wait, and a
  // connection closes at its next frame or refresh). Called by drive_agent_ws.
  void set_active(bool want);

  // Waits `total`, in steps of at most `switch_poll`, and returns early once
  // the client is switched off.
  rt::Task<void> backoff_sleep(rt::Duration total);

  // How many run loops are alive: one while on, none once off has been seen.
  std::size_t run_loops() const { return loops_.load(); }

  class Connection;  // one websocket connection, on a strand of its own

 private:
  AgentWsClient(agent_api::AgentApiClient api, std::uint16_t port, std::filesystem::path key_file, LogSender log,
                std::function<std::string()> password, WsOptions options);

  static rt::Task<void> run_loop(std::shared_ptr<AgentWsClient> self, std::uint64_t generation);
  // One connection from key to close: nothing on a clean end, else the error text.
  rt::Task<std::optional<std::string>> connect_and_pump(std::uint64_t generation);
  // The body of connect_and_pump, run on the connection's strand.
  rt::Task<std::optional<std::string>> attempt(std::uint64_t generation,
                                               boost::asio::strand<boost::asio::any_io_executor> strand);
  rt::Task<std::string> ensure_api_key();
  rt::Task<std::string> password_now();
  // Sends the subscribe request for sessions not in `subscribed` yet.
  rt::Task<void> refresh_subscriptions(Connection& conn, std::set<std::string>& subscribed);
  static rt::Task<void> read_frames(std::shared_ptr<AgentWsClient> self, std::shared_ptr<Connection> conn,
                                    std::uint64_t generation);
  // The event of a text frame; a frame that is not JSON is logged and
  // skipped.
  std::optional<WsEvent> parse_frame(const std::string& text);
  // The waits of the run loop: as backoff_sleep, ending once `generation`'s
  // activation is over.
  rt::Task<void> sleep_while_current(std::uint64_t generation, rt::Duration total);

  // Whether `generation` is the current activation and the client is on.
  bool is_current(std::uint64_t generation) const;
  // Publishes `state` only for the current activation.
  void publish(std::uint64_t generation, WsState state);

  agent_api::AgentApiClient api_;
  std::filesystem::path key_file_;
  LogSender log_;
  rt::Watch<WsState> state_;
  rt::Broadcast<WsEvent>::Sender events_;
  // The switch: guarded by control_mu_, never held across a wait.
  mutable std::mutex control_mu_;
  bool active_ = false;
  std::uint64_t generation_ = 0;
  std::uint16_t port_;
  std::function<std::string()> password_;
  WsOptions options_;
  std::atomic<std::size_t> loops_{0};
};

}  // namespace core::agent_ws
