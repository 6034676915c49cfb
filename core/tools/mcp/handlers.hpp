// The handlers of the 32 tools (rows of TOOLS, tool.hpp), by the file that
// holds them.
#pragma once

#include <nlohmann/json.hpp>

#include "core/tools/mcp/deps.hpp"
#include "core/tools/mcp/envelope.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp {

using Json = nlohmann::json;

// vm_tools.cpp: the VM and the main window.
rt::Task<Json> tool_vm_status(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_start_vm(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_stop_vm(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_open_session(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_navigate(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_focus_project(McpDeps deps, Json args, Id id);

// chat_tools.cpp: chat notices, the event log and follow-ups.
rt::Task<Json> tool_notify_chat(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_recent_events(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_register_scheduled_followup(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_clear_scheduled_followup(McpDeps deps, Json args, Id id);

// device_tools.cpp: USB and serial devices, serial monitors.
rt::Task<Json> tool_list_serial_devices(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_list_devices(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_list_monitors(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_open_monitor(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_close_monitor(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_monitor_read(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_monitor_send(McpDeps deps, Json args, Id id);

// project_tools.cpp: projects and their files.
rt::Task<Json> tool_list_projects(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_read_project_file(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_write_project_file(McpDeps deps, Json args, Id id);

// target_tools.cpp: targets, provisioning profiles and the saved selection.
rt::Task<Json> tool_list_targets(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_list_profiles(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_set_provision_options(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_set_project_selection(McpDeps deps, Json args, Id id);

// cli_tools.cpp: free-form runs of the product CLI.
rt::Task<Json> tool_run_lunaric_cli(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_lunaric_cli_status(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_await_lunaric_cli(McpDeps deps, Json args, Id id);

// run_tools.cpp: project runs and the provisioning terminal.
rt::Task<Json> tool_run_project_action(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_project_run_status(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_provision_terminal_send(McpDeps deps, Json args, Id id);
rt::Task<Json> tool_provision_terminal_read(McpDeps deps, Json args, Id id);

// package_tool.cpp: one package into an extension of lunaric.yaml.
rt::Task<Json> tool_add_package_to_extension(McpDeps deps, Json args, Id id);

}  // namespace core::mcp
