// Single text files inside a project directory, as the file tools of the tool
// server read and write them: the path rules that keep a relative path inside
// the project, the capped strict-UTF-8 read and the whole-file write.
//
//   auto r = mcp::read_project_text(project.path, "src/main.py");       // ProjectFileError
//   auto w = mcp::write_project_text(project.path, "new/dir/a.txt", text);
//   mcp::host_to_vm_path("/home/u/ws/p1", "/home/u/ws");                // "/run/workspace/p1"
//
// Path rules, in order (refusals are ProjectFileError with kInvalidParams):
//   1. a path whose first character is "/" or "\"    "path must be relative"
//   2. a piece exactly ".." between "/" or "\"         "path must not contain `..` segments"
//   3. the full path is the project directory joined with the path as given
//   4. the deepest existing part of the full path (its final component
//      included, symbolic links resolved) with the missing rest appended
//      must lie below the canonical project directory; a part that cannot
//      be examined or canonicalised (a dangling link, no permission) also
//      refuses                                        "resolved path escapes project root"
// The project directory itself (an empty path, ".") is not below it.
//
// All functions but host_to_vm_path block: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/base/error.hpp"

namespace core::mcp {

// A refused or failed file call: the JSON-RPC error code and the message.
class ProjectFileError : public core::Error {
 public:
  ProjectFileError(int code, const std::string& message) : core::Error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The largest file read_project_text reads.
inline constexpr std::uintmax_t kReadCap = 1048576;

// The text of rule 1 or rule 2 when `path` breaks it, else nothing.
std::optional<std::string> relative_path_refusal(std::string_view path);

// Rule 4: whether `project_dir` joined with `path` (a path that passed rules
// 1 and 2) lies below the canonical project directory.
bool lies_within_project(const std::filesystem::path& project_dir, std::string_view path);

struct ReadOutcome {
  std::filesystem::path host_path;
  std::string content;
  std::uintmax_t bytes = 0;  // the size the file's metadata gave
};

// Rules 1 to 4, then the file (links followed). Throws ProjectFileError:
//   kInternalError "stat {full}: {os error}"
//   kInvalidParams "not a regular file: {full}"
//   kInvalidParams "file too large: {size} bytes (cap 1048576). Read a smaller scope or open it directly in the editor."
//   kInternalError "read {full}: {os error}"
//   kInvalidParams "{full}: not valid UTF-8 (binary file)"
ReadOutcome read_project_text(const std::filesystem::path& project_dir, std::string_view path);

struct WriteOutcome {
  std::filesystem::path host_path;
  std::size_t bytes_written = 0;
};

// Rules 1 to 4, then replaces the file whole: the missing parent directories
// are created (0777 less the umask), the content goes to a new temporary
// sibling ".{name}.tmp-{pid}-{ns}-{seq}" that takes the permission bits of
// the regular file it replaces (0666 less the umask for a new one), is
// flushed to disk, then renamed over the full path (a symbolic link there is
// replaced, not followed), and the directory is flushed. Readers see the old
// file or the new one, never a part. On any failure the temporary file and
// the directories this call created (when empty) are removed again.
// Throws ProjectFileError:
//   kInternalError "mkdir {parent}: {os error}"
//   kInternalError "write tmp {tmp}: {os error}"  ("failed to write whole buffer" for a write of no bytes)
//   kInternalError "rename to {full}: {os error}"
WriteOutcome write_project_text(const std::filesystem::path& project_dir, std::string_view path,
                                std::string_view content);

// The path under which the development VM sees the host directory `host`,
// given the host directory `workspace_root` it mounts as /run/workspace:
// "/run/workspace" when both have the same components (a trailing "/" or a
// "." component makes no difference), "/run/workspace/" and the rest when
// the host text begins with the root text followed by "/", else the host
// text unchanged. Bytes that are not UTF-8 read as U+FFFD.
std::string host_to_vm_path(const std::filesystem::path& host, const std::filesystem::path& workspace_root);

}  // namespace core::mcp
