// The two files the agent program reads in its data directory inside the VM,
// /var/lib/tessarine: its configuration tessarine.config.yaml and mcp.json,
// the list of tool servers it may use (the desktop's own tool server only,
// reached from the guest at 10.0.2.2, QEMU's user-mode address of the host).
// Pure text; pushing the files into the VM is the caller's.
//
//   std::string yaml = agent_settings::render_tessarine_yaml(settings);
//   std::string mcp = agent_settings::render_tessarine_mcp_json(tool_server_port);
#pragma once

#include <cstdint>
#include <string>

#include "core/agent/agent_settings/agent_settings.hpp"

namespace core::agent_settings {

// tessarine.config.yaml: the managed-file comment, data_dir, llm_provider,
// model (left out when empty), api_key in double quotes (a backslash written
// as two, a double quote as \"; "" when absent), llm_base_url (trimmed; left
// out when absent or blank), web_host 127.0.0.1, web_port 10961 and
// high_risk_tool_user_confirmation_required; blank lines between the groups
// and two line feeds at the end. Provider and model are written as stored:
// check_tessarine_fields keeps line breaks out of them. `enabled` is not written.
std::string render_tessarine_yaml(const TessarineSettings& settings);

// mcp.json: {"defaultProtocolVersion": "2024-11-05", "mcpServers":
// {"lunaric-desktop": {"endpoint": "http://10.0.2.2:{port}/mcp",
// "request_timeout_secs": 30, "transport": "streamable_http"}}}, pretty
// (two spaces), keys sorted, one line feed at the end.
std::string render_tessarine_mcp_json(std::uint16_t port);

}  // namespace core::agent_settings
