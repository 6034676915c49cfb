// The tool server's request handling, apart from its sockets: the checks an
// HTTP request passes before its body is read, the body's reading as JSON,
// and the JSON-RPC method table with the tool calls.
//
//   McpRouter router{deps, TOOLS, "1.0.0-rc.7"};
//   if (auto refusal = refuse_head(head)) answer(*refusal);        // 403, 404, 405, 415, 413
//   auto parsed = parse_body(text);                                  // json, or the 400 answer
//   HttpAnswer a = co_await handle_mcp_post(router, std::move(json)); // always 200
//
// Every JSON-RPC outcome travels with status 200; the HTTP layer's own
// refusals are plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/tools/mcp/deps.hpp"
#include "core/tools/mcp/envelope.hpp"
#include "core/tools/mcp/tool.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "lunaric-desktop";
inline constexpr std::string_view kPath = "/mcp";
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

// What every request is answered with: the shared handles, the tool table
// and the application's version (serverInfo.version).
struct McpRouter {
  McpDeps deps;
  std::span<const Tool> tools;
  std::string version;
};

// ---- JSON-RPC ----

// The agent's guide to the desktop's tools, sent with the initialize result.
std::string_view instructions();

// {"capabilities":{"tools":{}},"instructions":…,"protocolVersion":"2024-11-05",
//  "serverInfo":{"name":"lunaric-desktop","version":version}}
nlohmann::json initialize_result(std::string_view version);

// The answer to "tools/call" of `name`: the output of the first row of
// `tools` with that exact name, called with `deps`, `arguments` and `id`;
// error -32602 "unknown tool: {name}" when there is none. No time limit. A
// handler that throws instead of answering gets error -32603
// "{name}: {what}".
rt::Task<nlohmann::json> invoke_tool(McpDeps deps, std::span<const Tool> tools, std::string name,
                                     nlohmann::json arguments, Id id);

// The answer to one JSON-RPC message (any JSON value): by its `method`
// (text, else ""), echoing its `id` (any value; null when absent):
// "initialize", "tools/list", "tools/call", "resources/list",
// "prompts/list", "notifications/initialized" (result null), "ping" (result
// {}); anything else error -32601 "method not found: {method}". A tool call
// gets its own copy of the router's McpDeps. `router` must outlive the task.
rt::Task<nlohmann::json> dispatch(const McpRouter& router, nlohmann::json body);

// ---- HTTP ----

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type{};  // empty: none
  std::string body{};
  std::string allow{};       // the Allow header of a 405; empty: none
};

// What the checks before the body look at. Absent headers are nullopt.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> content_type;
  std::optional<std::uint64_t> content_length;
  bool repeated_host_or_origin = false;  // more than one Host or Origin header
};

// Host names "127.0.0.1", "localhost", "[::1]" or "10.0.2.2" (any case), with
// any decimal port or none. Absent: false.
bool host_allowed(std::optional<std::string_view> host);
// Absent, or "http://" or "https://" and "127.0.0.1", "localhost" or "[::1]"
// with any decimal port or none.
bool origin_allowed(std::optional<std::string_view> origin);
// Type "application", subtype "json" or "…+json" (any case), parameters
// allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The refusal of a request before its body is read, first match: 403
// "Forbidden: Host not allowed" / "Forbidden: Origin not allowed"; 404 for
// another path than /mcp; 405 (Allow: POST) for another method; 415
// "Expected request with `Content-Type: application/json`"; 413 "Failed to
// buffer the request body: length limit exceeded" for a declared length
// above kMaxBodyBytes. nullopt: read the body.
std::optional<HttpAnswer> refuse_head(const RequestHead& head);

// 413 "Failed to buffer the request body: length limit exceeded".
HttpAnswer body_too_long();
// 400 "Failed to buffer the request body: {error}".
HttpAnswer body_read_failed(std::string_view error);

// The body as one JSON text (a repeated member name: the last one stands),
// or 400 "Failed to parse the request body as JSON: {parser's message}".
std::variant<nlohmann::json, HttpAnswer> parse_body(std::string_view body);

// 200, application/json, the compact text of dispatch's answer. `router`
// must outlive the task.
rt::Task<HttpAnswer> handle_mcp_post(const McpRouter& router, nlohmann::json body);

}  // namespace core::mcp
