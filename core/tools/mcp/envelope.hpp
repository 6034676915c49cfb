// JSON-RPC 2.0 answers of the tool server and the helpers every tool handler
// shares: the envelopes, a tool's result as text content, lenient argument
// reading and the common error texts.
//
// Generic values are nlohmann::json (object keys in ascending byte order)
// and are written compactly, invalid UTF-8 replaced, so writing never fails:
//   ok(id, {{"tools", ...}})              -> {"id":1,"jsonrpc":"2.0","result":{...}}
//   error(id, kInvalidParams, "navigate requires `pane`")
//   tool_result(id, {{"ok", true}})       -> {"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}]}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::mcp {

using Id = std::optional<nlohmann::json>;

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// {"id": id or null, "jsonrpc": "2.0", "result": result}.
nlohmann::json ok(const Id& id, nlohmann::json result);

// {"error": {"code": code, "message": message}, "id": id or null, "jsonrpc": "2.0"}.
nlohmann::json error(const Id& id, int code, std::string message);

// ok(id, {"content": [{"type": "text", "text": compact(value)}]}).
nlohmann::json tool_result(const Id& id, const nlohmann::json& value);

// `value` as compact JSON text, keys in ascending byte order, invalid UTF-8
// replaced by U+FFFD.
std::string compact(const nlohmann::json& value);

// The text, or null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& value);

// Lenient argument reading: `args` that is not an object has no keys.
// A text counts only as a JSON string.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
// A count counts only as a non-negative JSON integer; otherwise `fallback`;
// a value above `max` is lowered to `max`.
std::uint64_t count_arg(const nlohmann::json& args, std::string_view key, std::uint64_t fallback, std::uint64_t max);
// A non-negative JSON integer as given, or nothing.
std::optional<std::uint64_t> integer_arg(const nlohmann::json& args, std::string_view key);
// A flag counts only as JSON true or false.
std::optional<bool> flag_arg(const nlohmann::json& args, std::string_view key);
bool flag_arg(const nlohmann::json& args, std::string_view key, bool fallback);

// "{tool} requires `{key}`"
std::string requires_text(std::string_view tool, std::string_view key);
// "no project named '{name}'"
std::string no_project_text(std::string_view name);
// "{tool}: host adapter not configured"
std::string no_adapter_text(std::string_view tool);
// "{tool}: serial monitor registry not wired"
std::string no_registry_text(std::string_view tool);

}  // namespace core::mcp
