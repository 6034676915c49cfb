// run_lunaric_cli, lunaric_cli_status and await_lunaric_cli: free-form runs
// of the product CLI through the shared CliRunner. None of them writes to
// the event log.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/snapshot.hpp"

namespace core::mcp {

namespace fs = std::filesystem;

namespace {

// The JSON strings of `args`, in order; other elements are skipped.
std::vector<std::string> string_args(const Json& args) {
  // The result is empty when `args` is no object, has no "args" key, or holds something other than
  // an array there. The caller thus needs one emptiness check for all of these. For {"args": [1,
  // "echo", true, "status"]} it is {"echo", "status"}.
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  const auto it = args.find("args");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& element : *it)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// The error_code overload reports a failed lookup without throwing; "." then stands in for the
// path.
fs::path process_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return ".";
  return cwd;
}

// The default applies when `timeout_secs` is not a non-negative integer; larger values are lowered
// to the maximum, so 1000 waits at most 300 s.
constexpr std::uint64_t kAwaitDefaultSecs = 60;
constexpr std::uint64_t kAwaitMaxSecs = 300;

}  // namespace

rt::Task<Json> tool_run_lunaric_cli(McpDeps deps, Json args, Id id) {
  std::vector<std::string> cli_args = string_args(args);
  if (cli_args.empty()) co_return error(id, kInvalidParams, "run_lunaric_cli requires `args: string[]`");
  // A NUL byte would cut an argument short on its way to the CLI.
  for (const auto& a : cli_args)
    if (a.find('\0') != std::string::npos) co_return error(id, kInvalidParams, "run_lunaric_cli: an argument holds a NUL byte");
  const auto cwd_arg = text_arg(args, "cwd");
  // Only a missing or non-text `cwd` falls back to the process directory. An empty text is passed
  // on, and the runner refuses it.
  const fs::path cwd = cwd_arg ? fs::path(*cwd_arg) : process_cwd();
  auto project = text_arg(args, "project");

  std::string run_id;
  // A refusal by the runner arrives as an exception; its text is kept here and answered below as
  // an internal error, while bad arguments get kInvalidParams.
  std::optional<std::string> failure;
  try {
    run_id = deps.cli->start(std::move(cli_args), cwd, std::move(project), cli::EnvMap{});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return error(id, kInternalError, std::move(*failure));
  co_return tool_result(id, Json{{"run_id", run_id}});
}

rt::Task<Json> tool_lunaric_cli_status(McpDeps deps, Json args, Id id) {
  const auto run_id = text_arg(args, "run_id");
  if (!run_id) co_return error(id, kInvalidParams, requires_text("lunaric_cli_status", "run_id"));
  const auto record = deps.cli->status(*run_id);
  if (!record) co_return error(id, kInvalidParams, "unknown run_id");
  co_return tool_result(id, snapshot_to_json(*record));
}

rt::Task<Json> tool_await_lunaric_cli(McpDeps deps, Json args, Id id) {
  auto run_id = text_arg(args, "run_id");
  if (!run_id) co_return error(id, kInvalidParams, requires_text("await_lunaric_cli", "run_id"));
  const auto secs = count_arg(args, "timeout_secs", kAwaitDefaultSecs, kAwaitMaxSecs);
  const rt::Duration limit = std::chrono::seconds(secs);
  auto wait = deps.cli->await_completion(std::move(*run_id), limit);
  const auto record = co_await std::move(wait);
  // Reaching the limit is not an error: the record then comes back with the run still running.
  // Only an id the runner does not know gives no record.
  if (!record) co_return error(id, kInvalidParams, "unknown run_id");
  co_return tool_result(id, snapshot_to_json(*record));
}

}  // namespace core::mcp
