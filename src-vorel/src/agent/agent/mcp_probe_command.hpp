// The pages' check of the tool servers handed to a local agent adapter.
//
//   test_agent_mcp_servers (no arguments) → [McpProbeResult, ...]
//
// With a local adapter selected in the stored agent settings, every server
// of the chat's list (the desktop's own tool server at the port in force,
// then the "lunaric-os" server through npx) is probed in order, one at a
// time (core/mcp_probe): at most about 10 s per HTTP server and 150 s per
// stdio server. With the in-VM agent selected the servers are the VM's
// business: the command fails with "MCP servers for this backend are
// configured on the VM." and starts nothing.
#pragma once

#include <string_view>

#include "foundation/commands/command.hpp"

namespace app::agent {

inline constexpr std::string_view kMcpServersOnTheVm = "MCP servers for this backend are configured on the VM.";

commands::CommandList mcp_probe_commands();

}  // namespace app::agent
