// A project's files as the editor sees them: the file tree, and whole-file
// reads and writes of one file's text.
//
//   auto tree = scan_directory(dir, dir);           // [FileNode], sorted per level
//   std::string text = read_text_file(path);         // ProjectFilesError "{path}: {reason}"
//   write_text_file(path, text);                     // temporary sibling, then rename
//
// Paths are taken as given; nothing here requires them to lie inside a
// project. Every failure throws `ProjectFilesError` whose text the pages
// show unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"

namespace core::projects {

class ProjectFilesError : public core::Error {
 public:
  using core::Error::Error;
};

// One entry of a file tree. `children` is meaningful for directories only.
struct FileNode {
  std::string name;      // valid UTF-8
  std::string path;      // the listed directory as given, joined with rel_path
  std::string rel_path;  // relative to the listed directory, "/"-separated
  bool is_directory = false;  // a real directory; a symbolic link never is
  std::vector<FileNode> children;
};

// {"name","path","rel_path","is_directory"[,"children"]}: `children` only
// for directories.
void to_json(nlohmann::ordered_json& j, const FileNode& node);

// The largest file the editor reads.
inline constexpr std::size_t kEditorFileMax = std::size_t{16} << 20;

// The names left out of a tree at every depth, files and directories alike.
bool is_skipped_name(std::string_view name);

// The entries of `dir` with their subtrees, relative to `root`. Names that
// are not UTF-8 and the skipped names are left out; an unreadable directory
// gives an empty list. Each level: directories first, then by the Unicode
// lower-case form of the name compared byte by byte, equal keys in the file
// system's order. Symbolic links are never followed.
std::vector<FileNode> scan_directory(const std::filesystem::path& root, const std::filesystem::path& dir);

// Each of the three below refuses a path holding a NUL byte with "path must
// not contain NUL bytes", touching nothing.

// The listing of `directory` (links followed to decide that it is one).
// Throws "not a directory: {directory}".
std::vector<FileNode> list_files(const std::string& directory);

// The whole text of the regular file `path` (links followed). Throws
// "{path}: {reason}" with the reason "stream did not contain valid UTF-8",
// the system's error text (e.g. "Is a directory (os error 21)"), "not a
// regular file" for a FIFO, socket or device (never opened for reading), or
// "file too large for the editor (more than 16 MiB)".
std::string read_text_file(const std::string& path);

// The temporary sibling's name for `base`: "." + base + ".tmp-" + stamp.
std::string temporary_name(std::string_view base, std::string_view stamp);

// The stamp of a write that starts `now_ns` nanoseconds after the epoch:
// `now_ns`, or one more than the process's last stamp when that is not
// below it, so no two writes of the process share a temporary name.
std::string temporary_stamp(std::uint64_t now_ns);

// Replaces the file `path` names with `content`, whole: the bytes go to a
// temporary sibling (".{name}.tmp-{nanoseconds}", unique within the
// process, created exclusively), which is then renamed over the target.
// A symbolic link is followed to the file it names (the link stays a link);
// an existing target keeps its permission bits. Throws "no parent dir:
// {path}" (the root or an empty path), "write tmp {tmp}: {reason}" (the
// temporary file is left), "rename to {target}: {reason}" (the temporary
// file is removed). A failure leaves the target as it was.
void write_text_file(const std::string& path, std::string_view content);

}  // namespace core::projects
