// The tool table of the tool server: one row per tool, in the order
// "tools/list" reports them, each with its fixed description, the builder of
// its JSON input schema and its handler.
//
// A handler gets its own copy of McpDeps, the call's `arguments` (any JSON
// value: a non-object has no keys) and the request id, and returns the whole
// JSON-RPC answer, built with tool_result or error (envelope.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/tools/mcp/deps.hpp"
#include "core/tools/mcp/envelope.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp {

using Handler = rt::Task<nlohmann::json> (*)(McpDeps deps, nlohmann::json args, Id id);

struct Tool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*schema)();
  Handler handler;

  // {"description", "inputSchema", "name"} for "tools/list".
  nlohmann::json spec_json() const;
};

inline constexpr std::size_t kToolCount = 32;

// The 32 rows, vm_status first, monitor_send last.
extern const std::array<Tool, kToolCount> TOOLS;

}  // namespace core::mcp
