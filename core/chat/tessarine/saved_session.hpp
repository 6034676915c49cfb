// The session-id file: which agent session the next start reopens.
//
//   if (auto id = read_saved_session_id(paths.session_id_file)) load(*id); else ...
//   write_new_session_id(paths.session_id_file, id);           // "abc"
//   if (auto e = write_switched_session_id(file, "abc")) ...   // "abc\n", or the failure text
//   remove_saved_session_id(paths.session_id_file);
//
// The file is written whole (a temporary sibling with mode 0600, then a
// rename); its directory is created on demand (0777 before the umask).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace core::tessarine {

// A session-id file larger than this holds no session id.
inline constexpr std::size_t kSessionIdFileMax = 64 * 1024;

// The file's text trimmed of white space at both ends. None when the file is
// missing, unreadable, not a regular file, above kSessionIdFileMax bytes,
// not UTF-8, or blank.
std::optional<std::string> read_saved_session_id(const std::filesystem::path& file);

// The bare id (no line end) as the file's whole content. False when it could
// not be written; the caller ignores that.
bool write_new_session_id(const std::filesystem::path& file, const std::string& id);

// Deletes the file; failures (no file included) are ignored.
void remove_saved_session_id(const std::filesystem::path& file);

// Renames `from` over `to`; the OS error on failure.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The id and one line feed as the file's content, through "session-id.tmp"
// beside it. Nothing on success, else the failure, stopping at the first:
//   mkdir "<dir>": <os error>
//   write "<dir>/session-id.tmp": <os error>
//   rename "<dir>/session-id.tmp": <os error>     (the temporary file stays)
// with the path quoted as core::json::debug_quoted writes it (bytes that are
// not UTF-8 as \xNN) and the OS error as core::os_error_text gives it.
std::optional<std::string> write_switched_session_id(const std::filesystem::path& file, const std::string& id);

}  // namespace core::tessarine
