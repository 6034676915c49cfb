// TOOLS: the catalogue's rows (schemas.hpp) joined with their handlers
// (handlers.hpp), in "tools/list" order.
#include <cstdio>
#include <cstdlib>

#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/schemas.hpp"
#include "core/tools/mcp/tool.hpp"

namespace core::mcp {

namespace {

// Pairs tool names with handler functions, then merges them with the catalogue's descriptions and
// schema builders into the one table, TOOLS. The join goes by position, with the name repeated
// here only as a check, so a tool must be added, moved or renamed in both lists alike. It runs
// once, while the program's static objects are initialised.
struct Bound {
  std::string_view name;
  Handler handler;
};

// In the catalogue's order.
constexpr std::array<Bound, kToolCount> kHandlers{{
    {"vm_status", tool_vm_status},
    {"start_vm", tool_start_vm},
    {"stop_vm", tool_stop_vm},
    {"open_session", tool_open_session},
    {"navigate", tool_navigate},
    {"focus_project", tool_focus_project},
    {"list_projects", tool_list_projects},
    {"list_targets", tool_list_targets},
    {"list_profiles", tool_list_profiles},
    {"set_provision_options", tool_set_provision_options},
    {"list_serial_devices", tool_list_serial_devices},
    {"list_devices", tool_list_devices},
    {"set_project_selection", tool_set_project_selection},
    {"read_project_file", tool_read_project_file},
    {"add_package_to_extension", tool_add_package_to_extension},
    {"write_project_file", tool_write_project_file},
    {"run_project_action", tool_run_project_action},
    {"project_run_status", tool_project_run_status},
    {"provision_terminal_send", tool_provision_terminal_send},
    {"provision_terminal_read", tool_provision_terminal_read},
    {"recent_events", tool_recent_events},
    {"run_lunaric_cli", tool_run_lunaric_cli},
    {"lunaric_cli_status", tool_lunaric_cli_status},
    {"await_lunaric_cli", tool_await_lunaric_cli},
    {"notify_chat", tool_notify_chat},
    {"register_scheduled_followup", tool_register_scheduled_followup},
    {"clear_scheduled_followup", tool_clear_scheduled_followup},
    {"list_monitors", tool_list_monitors},
    {"open_monitor", tool_open_monitor},
    {"close_monitor", tool_close_monitor},
    {"monitor_read", tool_monitor_read},
    {"monitor_send", tool_monitor_send},
}};

std::array<Tool, kToolCount> join() {
  const auto& specs = tool_specs();
  std::array<Tool, kToolCount> out{};
  for (std::size_t i = 0; i < kToolCount; ++i) {
    // With start_vm and stop_vm swapped in kHandlers alone, i = 1 would pair one with the other
    // and stop here. A kHandlers list that is too short still compiles: its last rows get an empty
    // name and a null handler, which no named catalogue row matches.
    if (specs[i].name != kHandlers[i].name) {
      // A row without its handler is a build mistake; no server may start with it.
      std::fprintf(stderr, "[mcp] tool table: row %zu is %.*s, its handler %.*s\n", i,
                   static_cast<int>(specs[i].name.size()), specs[i].name.data(),
                   static_cast<int>(kHandlers[i].name.size()), kHandlers[i].name.data());
      std::abort();
    }
    // The name and description are views, so the catalogue's text must live as long as TOOLS.
    out[i] = Tool{specs[i].name, specs[i].description, specs[i].schema, kHandlers[i].handler};
  }
  return out;
}

}  // namespace

// Filled at run time, so another source file's static initialiser may still see empty rows here.
const std::array<Tool, kToolCount> TOOLS = join();

}  // namespace core::mcp
