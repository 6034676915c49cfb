/*
 * Probes the MCP servers that a local adapter would be given and returns the results as a JSON
 * array. The one command reads the settings through spawn_blocking, turns away backends that don't
 * run as a local subprocess, builds the server list and awaits the probe.
 */
#include "agent/agent/mcp_probe_command.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/context/context.hpp"
#include "core/agent/agent_adapters/agent_adapters.hpp"
#include "core/foundation/base/error.hpp"
#include "core/tools/mcp/port.hpp"
#include "core/agent/mcp_probe/mcp_probe.hpp"
#include "core/chat/tessarine/acp_client.hpp"
#include "chat/tessarine/tessarine.hpp"

namespace app::agent {

namespace rt = core::rt;
using nlohmann::ordered_json;

namespace {

rt::Task<ordered_json> test_agent_mcp_servers(commands::Call) {
  auto read = [] { return tessarine::current_agent_settings(); };
  const core::agent_settings::AgentSettings settings = co_await rt::spawn_blocking(read);
  const auto& row = core::agent_adapters::for_backend(settings.backend);
  // Thrown before the list is built, so nothing is probed for such a backend.
  if (row.kind != core::agent_adapters::AdapterKind::LocalSubprocess) throw core::Error(std::string(kMcpServersOnTheVm));

  // The same list, and the same tool server address, as the chat hands the adapter.
  core::tessarine::ToolServerAddress tool_server;
  // Asked for on each call, so the probe uses the port in force at that moment.
  tool_server.port = core::mcp::port_in_force();
  std::vector<nlohmann::json> servers = core::tessarine::local_transport_mcp_servers(tool_server);
  core::mcp_probe::ProbeOptions options;
  options.version = std::string(context::kVersion);
  auto probing = core::mcp_probe::probe_mcp_servers(std::move(servers), std::move(options));
  const std::vector<core::mcp_probe::McpProbeResult> results = co_await std::move(probing);

  // Starts as an array so that an empty result is sent as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& result : results) out.push_back(result);
  co_return out;
}

constexpr commands::Command kProbeCommands[] = {
    {.name = "test_agent_mcp_servers", .task = test_agent_mcp_servers},
};

}  // namespace

commands::CommandList mcp_probe_commands() { return kProbeCommands; }

}  // namespace app::agent
