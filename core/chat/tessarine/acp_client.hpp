// The agent chat client: one per process. It owns at most one agent process
// at a time (the agent in the VM over ssh, or a local adapter on the host),
// speaks the Agent Client Protocol with it (JSON-RPC 2.0, one JSON text per
// line on the child's standard input and output), publishes its status on a
// watch and what the agent streams as AcpEvents on a broadcast.
//
//   auto acp = TessarineAcp::create(paths, vm->log_sender());
//   acp->set_transport(transport_from_settings(...));
//   auto events = acp->subscribe_events();
//   co_await acp->start_with(std::nullopt);          // launch + handshake
//   auto lease = co_await acp->lease();
//   if (co_await acp->begin_turn(lease.generation, local) == TurnBegin::Began)
//     co_await acp->send_prompt(*lease.session_id, "hi", lease.generation);
//   co_await acp->stop();
//
// Every connection has a generation: each launch attempt and each stop adds
// one; whatever carries an older generation (readers, requests, turns,
// failure reports) is dropped without effect. Locks, in the only order two
// may be held: the session-change lock, then either the inner lock or the
// stdin writer slot, never both.
//
// Outside input is bounded: a standard-output line above kMaxStdoutLine
// ends the connection as a transport failure ("agent output line exceeds 32
// MiB"); stderr lines are cut at kMaxStderrLine; invalid UTF-8 is replaced
// and reading goes on; log entries quote at most kMaxLoggedAgentBytes of
// agent data.
//
// The agent's own requests are answered whatever their id's kind (a string
// id is echoed); permission requests are allowed, except while the user is
// cancelling the turn, when they are answered "cancelled". An agent process
// that exits while something it started keeps its output open is taken as
// ended once the output has stayed quiet for AcpClientOptions::exit_grace.
// The stdout reader broadcasts events without pushing out any that a
// receiver keeping up has not taken yet (it waits for that receiver).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/chat/tessarine/acp_types.hpp"

namespace core::tessarine {

inline constexpr std::size_t kMaxStdoutLine = std::size_t(32) << 20;
inline constexpr std::size_t kMaxStderrLine = 8 * 1024;
inline constexpr std::size_t kMaxLoggedAgentBytes = 240;
inline constexpr std::size_t kEventCapacity = 1024;

// The chat's files under the home directory; they do not follow an
// override of the VM state directory.
struct TessarinePaths {
  std::filesystem::path ssh_key;          // .lunaric/vm/ssh-key
  std::filesystem::path ssh_port;         // .lunaric/vm/ssh-port
  std::filesystem::path infra_ssh_port;   // .lunaric/vm/infra-ssh-port
  std::filesystem::path session_id_file;  // .lunaric/tessarine/session-id

  static TessarinePaths default_for_home(const std::filesystem::path& home);
};

struct LocalAcpConfig {
  std::string command;  // a name looked up on PATH, or a path
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> working_dir{};  // also the session's "cwd"
  std::optional<std::string> model{};                  // exported as ANTHROPIC_MODEL when not empty
  bool strip_api_key = false;                          // drop ANTHROPIC_API_KEY

  bool operator==(const LocalAcpConfig&) const = default;
};

// The agent in the VM (no local config) or a local adapter.
struct AcpTransport {
  std::optional<LocalAcpConfig> local;

  static AcpTransport vm() { return {}; }
  static AcpTransport local_adapter(LocalAcpConfig config) { return {std::move(config)}; }
  bool is_local() const { return local.has_value(); }
  bool operator==(const AcpTransport&) const = default;
};

// Where the desktop's own tool server listens, as local adapters are told.
struct ToolServerAddress {
  std::uint16_t port = 11551;
  nlohmann::json headers = nlohmann::json::array();  // [{"name", "value"}]
};

// The "mcpServers" announced to a local adapter: the desktop's tool server
// {"headers", "name": "lunaric-desktop", "type": "http", "url":
// "http://127.0.0.1:{port}/mcp"} and the npx-run "lunaric-os" server.
std::vector<nlohmann::json> local_transport_mcp_servers(const ToolServerAddress& tool_server = {});
// Empty for the VM; local_transport_mcp_servers for a local adapter.
std::vector<nlohmann::json> build_acp_mcp_servers(const AcpTransport& transport,
                                                  const ToolServerAddress& tool_server = {});

// The npx package specifier of the "lunaric-os" tool server, pinned.
inline constexpr std::string_view kLunaricOsToolServerPackage =
    "github:lunaric-linux/lunaric-mcp#5d0c2f8b7a41e69c3f2d8e0b1a7c4f96e2d35b80";

// What a launch spawns (three pipes, its own process group), or why it
// cannot: "Lunaric VM isn't running. Start the VM first." (no ssh port) or
// "Claude Code command is empty — set it in Settings → Agent." (blank
// command).
using AgentCommand = std::variant<rt::ChildSpec, std::string>;
// ssh into the VM as root, running the agent there as the user tessarine.
AgentCommand build_ssh_command(const TessarinePaths& paths);
// The adapter itself, with CLAUDECODE removed, ANTHROPIC_API_KEY removed
// when asked, ANTHROPIC_MODEL set from a model that is not empty, and the
// working directory when one is given.
AgentCommand build_local_command(const LocalAcpConfig& config);
// The session's "cwd": "/var/lib/tessarine" in the VM; the adapter's working
// directory, else HOME, else "/".
std::string session_cwd(const AcpTransport& transport);
// A request's time limit: 120 s for "session/new" and "session/load", 900 s
// for "session/prompt", 30 s for any other method.
std::chrono::seconds request_timeout(std::string_view method);

// How long the client waits. Tests shorten the waits with time_scale; the
// texts always name the nominal seconds ("initialize timed out after 30s").
struct AcpClientOptions {
  double time_scale = 1.0;  // every request, write and stderr-drain limit
  // After the agent process has exited, how long its standard output may
  // stay open (held by something it started) before the connection counts
  // as ended anyway.
  std::chrono::milliseconds exit_grace{1000};
};

// The session id, the connection generation and the status, taken together.
struct AcpLease {
  std::optional<std::string> session_id;
  std::uint64_t generation = 0;
  AcpStatus status;
};

// One entry of a "session/list" result.
struct AcpSessionSummary {
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  bool operator==(const AcpSessionSummary&) const = default;
};

enum class TurnBegin { Began, RefusedSilently, RefusedNotReady };

// Sends one agent-category entry with a new id and the current time; a
// send without receivers is ignored.
using LogSender = rt::Broadcast<models::LoggedEvent>::Sender;
void emit_log(const LogSender& log, models::LogLevel level, std::string message);
void emit_log_ephemeral(const LogSender& log, std::string message);

class TessarineAcp : public std::enable_shared_from_this<TessarineAcp> {
 public:
  // Idle, the VM transport, generation 0; no task started. Never fails.
  static std::shared_ptr<TessarineAcp> create(std::shared_ptr<const TessarinePaths> paths, LogSender log,
                                              AcpClientOptions options = {});
  ~TessarineAcp();

  // Accessors: short plain locks only.
  void set_status(AcpStatus status);
  AcpStatus current_status() const;
  rt::Watch<AcpStatus>::Receiver subscribe_status() const;
  rt::Broadcast<AcpEvent>::Receiver subscribe_events() const;
  void emit_cleared();
  void set_transport(AcpTransport transport);  // used from the next launch on
  AcpTransport current_transport() const;
  std::optional<std::string> current_session_id() const;
  void set_cancelling(bool on);
  // The tool server announced to local adapters from the next launch on.
  void set_tool_server(ToolServerAddress address);
  const TessarinePaths& paths() const;

  // A launch attempt (at most one npx-cache retry); runs only when
  // `expected` is empty or still the current generation. Never fails.
  rt::Task<void> start_with(std::optional<std::uint64_t> expected);
  // Generation +1, status Closed, pending requests fail, the process tree is
  // killed (reaped in the background). Never waits for the exit.
  rt::Task<void> stop();

  rt::Task<AcpLease> lease();
  // The agent's result; throws TessarineError (ConnectionClosed, Rpc with
  // the agent's message or "{method} timed out after {n}s", Handshake).
  rt::Task<nlohmann::json> request(std::string method, nlohmann::json params, std::uint64_t generation);
  // One frame on that generation's stdin; throws TessarineError.
  rt::Task<void> write_frame_for(std::uint64_t generation, nlohmann::json value);

  // Prompt turns.
  rt::Task<TurnBegin> begin_turn(std::uint64_t generation, bool local);
  // "session/prompt" (900 s); ends the turn with finish_turn or abort_turn.
  rt::Task<void> send_prompt(std::string session_id, std::string text, std::uint64_t generation);
  rt::Task<void> abort_turn(std::uint64_t generation);
  rt::Task<void> finish_turn(std::uint64_t generation, std::optional<AcpEvent> terminal);
  // "session/cancel" while Prompting; nothing else.
  rt::Task<void> cancel();

  // Sessions. switch_session throws core::Error with "mkdir {}: {}",
  // "write {}: {}" or "rename {}: {}" after broadcasting the "session switch
  // failed: " error; it restarts the agent either way.
  rt::Task<void> switch_session(std::string session_id);
  rt::Task<void> reset_session();
  // Throws TessarineError: Rpc "agent not ready" unless Ready; the
  // request's failures.
  rt::Task<std::vector<AcpSessionSummary>> list_sessions_acp();

  // Saved session id: trimmed file text, nothing when missing or blank.
  std::optional<std::string> load_saved_session_id() const;
  void save_session_id(const std::string& id) const;  // failures ignored
  void clear_saved_session_id() const;                // failures ignored

  std::vector<std::string> recent_stderr_lines() const;

 private:
  struct Impl;
  TessarineAcp(std::shared_ptr<const TessarinePaths> paths, LogSender log, AcpClientOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::tessarine
