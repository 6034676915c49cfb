// The editor's file commands: a project's file tree, reading and writing one
// file's text, and opening a directory in the file manager or in Visual
// Studio Code. They keep no state between calls; paths are used as given.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::projects {

// Command `list_project_files` {directory}: array of FileNode, the entries
// under `directory` with their subtrees. Fails with "not a directory: {}".
core::rt::Task<nlohmann::ordered_json> list_project_files(commands::Call call);

// Command `read_project_file` {path}: the file's text. Fails with
// "{path}: {reason}".
core::rt::Task<nlohmann::ordered_json> read_project_file(commands::Call call);

// Command `write_project_file` {path, content}: null. Fails with "no parent
// dir: {}", "write tmp {}: {}" or "rename to {}: {}".
core::rt::Task<nlohmann::ordered_json> write_project_file(commands::Call call);

// Command `open_in_finder` {directory}: null once the desktop's opener has
// run. Fails with "open `{}`: {}" or "open thread panic: {}".
core::rt::Task<nlohmann::ordered_json> open_in_finder(commands::Call call);

// Command `open_in_vscode` {directory}: runs `code {directory}` (from PATH,
// standard streams on the null device; a relative folder starting with "-"
// as "./{directory}") and waits for it; null when it succeeds. Fails with
// "not a directory: {directory}" (nothing run) unless it names an existing
// folder, vscode_start_failure(), or "`code` exited Some(n)" / "`code`
// exited None" (ended by a signal).
core::rt::Task<nlohmann::ordered_json> open_in_vscode(commands::Call call);

// The three-line message when `code` cannot be started.
std::string vscode_start_failure(std::string_view directory, std::string_view reason);

}  // namespace app::projects
