// The values the agent chat client shares with everyone who uses it: its
// status, the events it broadcasts, a slash command the agent offers, and
// the error of every client operation.
//
//   AcpStatus s = AcpStatus::error("handshake failed: agent connection closed");
//   if (auto* chunk = std::get_if<acp_event::AgentChunk>(&event)) append(chunk->text);
//   throw TessarineError::rpc("unknown rpc error");   // what() == "unknown rpc error"
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/foundation/base/error.hpp"

namespace core::tessarine {

struct AcpStatus {
  enum class Kind { Idle, Launching, Ready, Prompting, Error, Closed };
  Kind kind = Kind::Idle;
  std::string message;  // the failure, for Error only

  static AcpStatus idle() { return {Kind::Idle, {}}; }
  static AcpStatus launching() { return {Kind::Launching, {}}; }
  static AcpStatus ready() { return {Kind::Ready, {}}; }
  static AcpStatus prompting() { return {Kind::Prompting, {}}; }
  static AcpStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  static AcpStatus closed() { return {Kind::Closed, {}}; }

  bool operator==(const AcpStatus&) const = default;
};

// One slash command; its JSON form is {"description", "name"}, the
// description empty when the agent gave none.
struct AcpCommand {
  std::string name;
  std::string description;

  bool operator==(const AcpCommand&) const = default;
};

namespace acp_event {
struct Cleared {
  bool operator==(const Cleared&) const = default;
};
struct AgentChunk {
  std::string text;
  bool operator==(const AgentChunk&) const = default;
};
struct UserEcho {
  std::string text;
  bool operator==(const UserEcho&) const = default;
};
struct AgentThought {
  std::string text;
  bool operator==(const AgentThought&) const = default;
};
struct ToolCall {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> status;
  nlohmann::json raw_input;
  bool operator==(const ToolCall&) const = default;
};
struct ToolCallUpdate {
  std::optional<std::string> id;
  std::optional<std::string> status;
  std::optional<std::string> content;
  bool operator==(const ToolCallUpdate&) const = default;
};
struct TurnEnd {
  std::optional<std::string> stop_reason;
  bool operator==(const TurnEnd&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct ConnectionError {
  std::string message;
  bool operator==(const ConnectionError&) const = default;
};
struct Ended {
  bool operator==(const Ended&) const = default;
};
struct AvailableCommands {
  std::vector<AcpCommand> commands;
  bool operator==(const AvailableCommands&) const = default;
};
}  // namespace acp_event

using AcpEvent = std::variant<acp_event::Cleared, acp_event::AgentChunk, acp_event::UserEcho, acp_event::AgentThought,
                              acp_event::ToolCall, acp_event::ToolCallUpdate, acp_event::TurnEnd, acp_event::Error,
                              acp_event::ConnectionError, acp_event::Ended, acp_event::AvailableCommands>;

// what() is the display text:
//   VmNotRunning      "Lunaric VM isn't running. Start the VM and try again."
//   SshLaunch         "ssh failed to launch: {}"
//   CommandExited     "command exited {code}: {}"
//   TimedOut          "command timed out after {seconds}s"
//   ConnectionClosed  "agent connection closed"
//   Rpc               the text alone
//   Handshake         "handshake failed: {}"
class TessarineError : public core::Error {
 public:
  enum class Kind { VmNotRunning, SshLaunch, CommandExited, TimedOut, ConnectionClosed, Rpc, Handshake };

  static TessarineError vm_not_running();
  static TessarineError ssh_launch(const std::string& text);
  static TessarineError command_exited(std::int32_t code, const std::string& text);
  static TessarineError timed_out(std::int64_t seconds);
  static TessarineError connection_closed();
  static TessarineError rpc(const std::string& text);
  static TessarineError handshake(const std::string& text);

  Kind kind() const { return kind_; }

 private:
  TessarineError(Kind kind, const std::string& display) : core::Error(display), kind_(kind) {}
  Kind kind_;
};

void to_json(nlohmann::json& j, const AcpCommand& c);

}  // namespace core::tessarine
