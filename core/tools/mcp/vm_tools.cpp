// The tools over the development VM and the main window: vm_status,
// start_vm and stop_vm act on the VmSupervisor and always answer with the
// state it holds afterwards; navigate, focus_project and open_session only
// post a NavigationRequest on nav_tx, which the application forwards to the
// pages. None of them writes to the event log.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/project_lookup.hpp"
#include "core/foundation/models/navigation.hpp"
#include "core/foundation/models/vm_state.hpp"

namespace core::mcp {

namespace {

using models::NavigationRequest;
using models::NavPane;
using models::VmState;

// {"label", "state"}: what vm_status answers.
Json state_value(const VmState& state) {
  Json out = Json::object();
  out["label"] = state.display_label();
  out["state"] = Json(state);
  return out;
}

// The answer of start_vm and stop_vm: the state with `ok` true.
Json vm_state_result(const Id& id, const VmState& state) {
  Json out = state_value(state);
  out["ok"] = true;
  return tool_result(id, out);
}

}  // namespace

rt::Task<Json> tool_vm_status(McpDeps deps, Json /*args*/, Id id) {
  co_return tool_result(id, state_value(deps.vm->current_state()));
}

rt::Task<Json> tool_start_vm(McpDeps deps, Json /*args*/, Id id) {
  // The supervisor reports a failed start through its state and its log;
  // anything else that escapes still ends in the state it left.
  try {
    co_await deps.vm->start();
  } catch (const std::exception& e) {
    deps.vm->log(models::LogLevel::Error, fmt::format("start_vm: {}", e.what()));
  }
  co_return vm_state_result(id, deps.vm->current_state());
}

rt::Task<Json> tool_stop_vm(McpDeps deps, Json /*args*/, Id id) {
  try {
    co_await deps.vm->stop();
  } catch (const std::exception& e) {
    deps.vm->log(models::LogLevel::Error, fmt::format("stop_vm: {}", e.what()));
  }
  co_return vm_state_result(id, deps.vm->current_state());
}

rt::Task<Json> tool_open_session(McpDeps deps, Json args, Id id) {
  const auto session = text_arg(args, "session");
  if (!session) co_return error(id, kInvalidParams, "missing required `session`");
  if (*session != "local" && *session != "vm" && *session != "serial")
    co_return error(id, kInvalidParams, fmt::format("unknown session '{}' (expected local|vm|serial)", *session));

  auto target = text_arg(args, "target");
  if (*session == "serial" && (!target || target->empty()))
    co_return error(id, kInvalidParams, "session 'serial' requires a `target` (the device path)");
  // A hibernated VM does not count: the session would hang on it.
  if (*session == "vm" && !deps.vm->current_state().is<VmState::Running>())
    co_return error(id, kInvalidParams, "the VM is not running; call start_vm first, then open_session");

  std::optional<std::string> name;
  if (const auto asked = text_arg(args, "name")) {
    auto project = find_project_by_name(*deps.projects, *asked);
    if (!project) co_return error(id, kInvalidParams, no_project_text(*asked));
    name = std::move(project->name);
  }

  deps.nav_tx.send(NavigationRequest::OpenSession{.session = *session, .target = std::move(target), .name = name});

  Json out = Json::object();
  out["ok"] = true;
  out["session"] = *session;
  out["name"] = name ? Json(*name) : Json(nullptr);
  co_return tool_result(id, out);
}

rt::Task<Json> tool_navigate(McpDeps deps, Json args, Id id) {
  const auto text = text_arg(args, "pane");
  if (!text) co_return error(id, kInvalidParams, requires_text("navigate", "pane"));
  const auto pane = NavPane::parse(*text);
  if (!pane) co_return error(id, kInvalidParams, fmt::format("unknown pane: {}", *text));

  deps.nav_tx.send(NavigationRequest::Pane{*pane});

  Json out = Json::object();
  out["ok"] = true;
  out["pane"] = pane->name();
  co_return tool_result(id, out);
}

rt::Task<Json> tool_focus_project(McpDeps deps, Json args, Id id) {
  const auto asked = text_arg(args, "name");
  if (!asked) co_return error(id, kInvalidParams, requires_text("focus_project", "name"));
  auto project = find_project_by_name(*deps.projects, *asked);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*asked));

  deps.nav_tx.send(NavigationRequest::FocusProject{project->name});

  Json out = Json::object();
  out["ok"] = true;
  out["name"] = project->name;
  co_return tool_result(id, out);
}

}  // namespace core::mcp
