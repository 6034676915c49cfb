// A small tool table for the tests of the tool server's dispatch and
// transport: a tool that shows what it was given, one that throws, one that
// takes its time, and one that stays busy until released.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/tools/mcp/envelope.hpp"
#include "core/tools/mcp/tool.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp::test_tools {

inline nlohmann::json object_schema() { return {{"properties", nlohmann::json::object()}, {"type", "object"}}; }
inline nlohmann::json named_schema() {
  return {{"properties", {{"name", {{"type", "string"}}}}}, {"required", {"name"}}, {"type", "object"}};
}

// {"args": the arguments as received, "workspace": deps.workspace_root}
inline rt::Task<nlohmann::json> echo(McpDeps deps, nlohmann::json args, Id id) {
  co_return tool_result(id, {{"args", args}, {"workspace", deps.workspace_root}});
}

inline rt::Task<nlohmann::json> boom(McpDeps, nlohmann::json, Id) {
  throw std::runtime_error("kaput");
  co_return nullptr;
}

// Sleeps `ms` milliseconds (default 0), then {"slept": ms}.
inline rt::Task<nlohmann::json> slow(McpDeps, nlohmann::json args, Id id) {
  const auto ms = count_arg(args, "ms", 0, 60'000);
  co_await rt::sleep_for(std::chrono::milliseconds(ms));
  co_return tool_result(id, {{"slept", ms}});
}

// A call that stays busy until the test lets it go: `entered` counts the
// calls that began, `released` ends them all.
struct Hold {
  std::atomic<int> entered = 0;
  std::atomic<bool> released = false;
};
inline Hold& hold_state() {
  static Hold hold;
  return hold;
}
inline rt::Task<nlohmann::json> hold(McpDeps, nlohmann::json, Id id) {
  ++hold_state().entered;
  while (!hold_state().released) co_await rt::sleep_for(std::chrono::milliseconds(5));
  co_return tool_result(id, {{"held", true}});
}

// Handles for a test: both channels (capacity 64), `events` and
// `workspace_root`; the services stay null.
inline McpDeps deps(std::shared_ptr<events_ring::EventsRing> events = nullptr, std::string workspace_root = "") {
  return McpDeps{
      .vm = nullptr,
      .projects = nullptr,
      .usb = nullptr,
      .cli = nullptr,
      .chat_tx = rt::Broadcast<models::ChatNotification>::channel(64),
      .nav_tx = rt::Broadcast<models::NavigationRequest>::channel(64),
      .events = std::move(events),
      .project_runs = nullptr,
      .workspace_root = std::move(workspace_root),
      .serial_monitors = nullptr,
  };
}

inline const std::array<Tool, 5> kTools = {{
    {"echo", "Shows its arguments.", object_schema, echo},
    {"boom", "Throws.", object_schema, boom},
    {"slow", "Sleeps, then answers.", named_schema, slow},
    // A second row of the same name is never reached.
    {"echo", "Shadowed.", object_schema, boom},
    {"hold", "Busy until released.", object_schema, hold},
}};

}  // namespace core::mcp::test_tools
