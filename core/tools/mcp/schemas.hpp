// The tool catalogue the tool server publishes to an agent: the 32 tools in
// "tools/list" order, each with its fixed description and the function that
// builds its JSON input schema.
//
// The schemas are informative only: no call's arguments are checked against
// them, each handler reads and defaults its own arguments. Every schema
// function builds a new value on each call and always returns the same value;
// written with compact() (keys in ascending byte order) it gives the exact
// bytes the agent sees:
//   compact(focus_project_schema())
//     -> {"properties":{"name":{"description":"Project name (directory basename).","type":"string"}},"required":["name"],"type":"object"}
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::mcp {

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*schema)();
};

// The 32 rows, vm_status first, monitor_send last; names are unique.
const std::array<ToolSpec, 32>& tool_specs();

// {"properties": {}, "type": "object"}: vm_status, start_vm, stop_vm,
// list_projects, list_serial_devices, list_devices and list_monitors.
nlohmann::json empty_input_schema();

// The VM, navigation, chat, event and follow-up tools.
nlohmann::json open_session_schema();
nlohmann::json navigate_schema();
nlohmann::json focus_project_schema();
nlohmann::json recent_events_schema();
nlohmann::json notify_chat_schema();
nlohmann::json register_scheduled_followup_schema();
nlohmann::json clear_scheduled_followup_schema();

// The CLI-run and serial-monitor tools.
nlohmann::json run_lunaric_cli_schema();
nlohmann::json lunaric_cli_status_schema();
nlohmann::json await_lunaric_cli_schema();
nlohmann::json open_monitor_schema();
nlohmann::json close_monitor_schema();
nlohmann::json monitor_read_schema();
nlohmann::json monitor_send_schema();

// The project tools.
nlohmann::json list_targets_schema();
nlohmann::json list_profiles_schema();
nlohmann::json set_provision_options_schema();
nlohmann::json set_project_selection_schema();
nlohmann::json read_project_file_schema();
nlohmann::json add_package_to_extension_schema();
nlohmann::json write_project_file_schema();

// The project-run and provisioning-terminal tools.
nlohmann::json run_project_action_schema();
nlohmann::json project_run_status_schema();
nlohmann::json provision_terminal_send_schema();
nlohmann::json provision_terminal_read_schema();

}  // namespace core::mcp
