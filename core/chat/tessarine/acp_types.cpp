/*
 * Builds the client's errors, pairing a kind to branch on with a finished text to display, and
 * writes a slash command as JSON. The error's constructor is private, so these factories are where
 * a kind and its wording are matched.
 */
#include "core/chat/tessarine/acp_types.hpp"

#include <fmt/format.h>

namespace core::tessarine {

TessarineError TessarineError::vm_not_running() {
  return {Kind::VmNotRunning, "Lunaric VM isn't running. Start the VM and try again."};
}

TessarineError TessarineError::ssh_launch(const std::string& text) {
  return {Kind::SshLaunch, fmt::format("ssh failed to launch: {}", text)};
}

TessarineError TessarineError::command_exited(std::int32_t code, const std::string& text) {
  return {Kind::CommandExited, fmt::format("command exited {}: {}", code, text)};
}

TessarineError TessarineError::timed_out(std::int64_t seconds) {
  return {Kind::TimedOut, fmt::format("command timed out after {}s", seconds)};
}

TessarineError TessarineError::connection_closed() { return {Kind::ConnectionClosed, "agent connection closed"}; }

TessarineError TessarineError::rpc(const std::string& text) { return {Kind::Rpc, text}; }

TessarineError TessarineError::handshake(const std::string& text) {
  return {Kind::Handshake, fmt::format("handshake failed: {}", text)};
}

// nlohmann::json finds this overload through the namespace of AcpCommand, so it must stay in
// core::tessarine. It also serves each element of a vector of commands.
void to_json(nlohmann::json& j, const AcpCommand& c) {
  j = nlohmann::json::object();
  j["description"] = c.description;
  j["name"] = c.name;
}

}  // namespace core::tessarine
