// The one change this program makes to a project's `lunaric.yaml`: one
// package entry added to the `packages` block of the `sdk` section, of a
// runtime under `runtimes`, or of an extension under `extensions`, creating
// the block when it is missing. The edit is textual: one line is inserted
// (three at most, when the block is created) and every other byte of the file
// is written back as it was, line endings included.
//
//   auto r = write_add(dir, "runtimes", "base", "curl", std::nullopt, false);
//   // r.added, r.start_line, r.end_line (1-based lines of the written file)
//
// The file is replaced whole through a temporary sibling (flushed to disk,
// the target's permission bits kept, a symbolic link followed to the file it
// names). Adds to one file are serialised within the process, and the file
// is read again before the rename: when it changed meanwhile (an editor
// save), the edit is made again on the new text.
//
// Every failure throws ExtensionEditError with a one-line text; nothing is
// written then:
//   "invalid package name `{}`: use letters, digits, \".\", \"_\", \"+\" or \"-\", starting with a letter or digit (at most 256 bytes)"
//   "invalid version `{}`: a version may not hold a double quote, a backslash, a control character or a line break"
//   "read {}: {}"                      (path, system error or "stream did not contain valid UTF-8",
//                                       "not a regular file", "file too large (more than 16 MiB)")
//   "no top-level `{}:` block in lunaric.yaml"
//   "`{}` not found in `{}:`"           (entry name, top key)
//   "`{}` has an inline value (`{}`) — add its packages by hand"
//   "extension `{}` is externally sourced (source: block) — its packages can only be changed at the source"
//   "`{}` indents its keys by {} columns, not 2 — add packages by hand"
//   "`{}` holds a list, not keys — add packages by hand"
//   "`packages:` is written inline (`{}`) — add packages by hand"
//   "`packages:` is written as a list — add packages by hand"
//   "write {}: {}"                     (path, system error)
//   "write {}: the file kept changing on disk while `{}` was being added — try again"
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/packages/extension_edit/lines.hpp"

namespace core::extension_edit {

class ExtensionEditError : public core::Error {
 public:
  using core::Error::Error;
};

struct AddPackageResult {
  bool added = false;           // a line was inserted and the file written
  std::uint32_t start_line = 0;  // first inserted line (the new `packages:` line when created); 0 when not added
  std::uint32_t end_line = 0;    // the new entry's line; 0 when not added

  bool operator==(const AddPackageResult&) const = default;
};

// {"added","start_line","end_line"}
void to_json(nlohmann::ordered_json& j, const AddPackageResult& r);

// The largest `lunaric.yaml` read.
inline constexpr std::size_t kProjectFileMax = std::size_t{16} << 20;

// The longest package name accepted.
inline constexpr std::size_t kPackageNameMax = 256;

// How many times an add is made again on a file that changed under it.
inline constexpr int kCommitTries = 5;

// `directory` joined with "lunaric.yaml"; not checked.
std::filesystem::path config_path(const std::filesystem::path& directory);

// Throws the "invalid package name" text unless `name` is 1 to 256 bytes of
// ASCII letters, digits, ".", "_", "+" and "-", the first a letter or digit.
void check_package_name(std::string_view name);

// Throws the "invalid version" text when `version` holds a double quote, a
// backslash, a C0 or C1 control character, U+2028 or U+2029, or is not
// UTF-8.
void check_version(std::string_view version);

// The whole UTF-8 text of `path`; throws "read {path}: {reason}".
std::string read_project_file(const std::filesystem::path& path);

// An add as bytes put into the old text: `bytes` inserted at byte `offset`,
// every other byte kept. Empty (and `result.added` false) when the package
// is listed already.
struct Outcome {
  std::size_t offset = 0;
  std::string bytes;
  AddPackageResult result;

  // The old text with the insertion made.
  std::string apply(std::string_view old_text) const;
};

// Adds `name: "version"` to the block of the entry at `entry` (indentation
// `entry_indent`, block ending at `end`), or creates its `packages:` block.
// An already listed name gives an empty insertion with `added` false.
// Throws the inline, list and indentation refusals, naming the entry
// `entry_label`.
Outcome add_or_create(std::string_view old_text, LineSpan lines, std::size_t entry, std::size_t end,
                      std::size_t entry_indent, std::string_view entry_label, std::string_view package_name,
                      std::string_view version);

// The insertion that puts `inserted` before line `at` of `old_text` (split
// into `lines`; `at` the number of lines: at the end). Every old line keeps
// its bytes and its ending; each inserted line ends like the old text's
// first line (a line feed when that has none), except that a text without
// a final line feed keeps having none.
Outcome finalize(std::string_view old_text, LineSpan lines, std::size_t at, const std::vector<std::string>& inserted);

// The insertion for an add to `old_text`, without touching any file: the
// whole of write_add but the read and the write. Names and version are
// checked by the caller. Refused with "adding `{package}` there would leave
// lunaric.yaml unreadable as YAML — add it by hand" when the text read as
// YAML before the insertion and would not after.
Outcome edit_text(std::string_view old_text, std::string_view top_key, const std::optional<std::string>& entry_name,
                  std::string_view package_name, std::string_view version, bool check_source);

// The version written for `version`: "*" when absent or only white space,
// else exactly as given.
std::string effective_version(const std::optional<std::string>& version);

// Adds the package to `config_path(directory)` as described above.
AddPackageResult write_add(const std::filesystem::path& directory, std::string_view top_key,
                           const std::optional<std::string>& entry_name, std::string_view package_name,
                           const std::optional<std::string>& version, bool check_source);

// write_add with `before_commit` called each time the new text is in its
// temporary sibling, just before the file is read again and replaced (with
// the file's lock held): lets a test change the file at the worst moment.
AddPackageResult write_add(const std::filesystem::path& directory, std::string_view top_key,
                           const std::optional<std::string>& entry_name, std::string_view package_name,
                           const std::optional<std::string>& version, bool check_source,
                           const std::function<void()>& before_commit);

}  // namespace core::extension_edit
