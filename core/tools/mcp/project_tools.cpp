// The project and file tools: list_projects describes every catalogued
// project; read_project_file and write_project_file read and replace one
// text file inside a project directory by the path rules of
// project_files.hpp. The file work runs on the blocking pool.
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/project_files.hpp"
#include "core/tools/mcp/project_lookup.hpp"
#include "core/foundation/models/logged_event.hpp"

namespace core::mcp {

namespace {

using models::LogCategory;
using models::LogLevel;

// A failure of the file work as the tool's answer.
struct FileFailure {
  // Code and message are copied out of the exception, because it ends with its handler while the
  // answer is built afterwards.
  int code;
  std::string message;
};

}  // namespace

rt::Task<Json> tool_list_projects(McpDeps deps, Json /*args*/, Id id) {
  auto snapshot = deps.projects->snapshot();
  // The job owns the project list and a copy of the root, so it needs nothing from this coroutine
  // while it runs on a pool thread. project_entry reads a settings file for each project, which
  // would otherwise block the thread that runs the coroutine.
  auto job = [projects = std::move(snapshot.projects), root = deps.workspace_root]() {
    Json list = Json::array();
    for (const auto& project : projects) list.push_back(project_entry(project, root));
    return list;
  };
  Json list = co_await rt::spawn_blocking(std::move(job));
  Json result = Json::object();
  result["projects"] = std::move(list);
  co_return tool_result(id, result);
}

rt::Task<Json> tool_read_project_file(McpDeps deps, Json args, Id id) {
  constexpr std::string_view kTool = "read_project_file";
  const auto name = text_arg(args, "project");
  if (!name) co_return error(id, kInvalidParams, requires_text(kTool, "project"));
  const auto path = text_arg(args, "path");
  if (!path) co_return error(id, kInvalidParams, requires_text(kTool, "path"));
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));

  // The path is copied, not moved, because the log line after the read uses it again.
  auto job = [dir = project->path, path = *path]() { return read_project_text(dir, path); };
  std::optional<ReadOutcome> read;
  std::optional<FileFailure> failure;
  try {
    // Exactly one of the two optionals is set after this block. Any exception other than
    // ProjectFileError leaves the coroutine, so past the failure check `read` holds a value and
    // can be dereferenced.
    read = co_await rt::spawn_blocking(std::move(job));
  } catch (const ProjectFileError& e) {
    failure = FileFailure{e.code(), e.what()};
  }
  if (failure) co_return error(id, failure->code, std::move(failure->message));

  // Reached only after a successful read, so refused and failed calls add no such event. The path
  // is logged as the caller gave it, not as resolved.
  deps.events->emit(LogCategory::Projects, LogLevel::Info,
                    fmt::format("mcp.read_project_file {} \u2190 {}", project->name, *path));
  Json result = Json::object();
  result["ok"] = true;
  result["host_path"] = text::utf8_lossy(read->host_path.native());
  result["content"] = std::move(read->content);
  // This is the size from the file's metadata, not a count taken from the content.
  result["bytes"] = read->bytes;
  co_return tool_result(id, result);
}

rt::Task<Json> tool_write_project_file(McpDeps deps, Json args, Id id) {
  constexpr std::string_view kTool = "write_project_file";
  const auto name = text_arg(args, "project");
  if (!name) co_return error(id, kInvalidParams, requires_text(kTool, "project"));
  const auto path = text_arg(args, "path");
  if (!path) co_return error(id, kInvalidParams, requires_text(kTool, "path"));
  // Not const, unlike the other arguments, so that the text can be moved into the job below
  // instead of copied.
  auto content = text_arg(args, "content");
  if (!content) co_return error(id, kInvalidParams, requires_text(kTool, "content"));
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));

  // After this line `content` has been moved from and must not be used. `path` is copied because
  // the event still needs it.
  auto job = [dir = project->path, path = *path, content = std::move(*content)]() {
    return write_project_text(dir, path, content);
  };
  std::optional<WriteOutcome> written;
  std::optional<FileFailure> failure;
  try {
    written = co_await rt::spawn_blocking(std::move(job));
  } catch (const ProjectFileError& e) {
    failure = FileFailure{e.code(), e.what()};
  }
  // A failed write ends here, before the event, so the log names only files that were replaced or
  // created.
  if (failure) co_return error(id, failure->code, std::move(failure->message));

  deps.events->emit(LogCategory::Projects, LogLevel::Info,
                    fmt::format("mcp.write_project_file {} \u2192 {}", project->name, *path));
  Json result = Json::object();
  result["ok"] = true;
  result["host_path"] = text::utf8_lossy(written->host_path.native());
  result["bytes_written"] = written->bytes_written;
  co_return tool_result(id, result);
}

}  // namespace core::mcp
