// The per-project settings file `.lunaric-desktop.json` in a project
// directory: what the desktop remembers of one project (`ProjectSelection`).
// Several subsystems change it, each only some of its keys, and every change
// goes through project_settings::update, which reads the whole file, lets
// the caller change the selection and writes the whole file back, so each
// writer keeps the keys it does not own.
//
//   auto s = project_settings::read(dir);                 // nullopt: no usable file
//   auto written = project_settings::update(dir, [&](ProjectSelection& s) {
//     s.target = "qemux86-64";
//     s.last_used_at = time::now();
//   });                                                  // ProjectSettingsError
//
// The file: one JSON object, pretty-printed (two spaces, ": ", an empty
// object as {}, no line feed after the closing brace), keys in the order of
// ProjectSelection below, absent fields left out (never null), strings UTF-8
// with only quotes, backslashes and control characters escaped. The empty
// selection is the two bytes {}. installFingerprints and provisionOptions
// are written in ascending byte order of their keys; a present empty map
// stays as {}.
//
// Reading is strict about the known keys and ignores the others (the next
// write drops them): the file is one JSON value with only white space after
// it, an object; a known key given twice in its object (the top level or
// connect) spoils it, null reads as absent, and a value of another type
// (a number for a text, a map with other than text values, connect not an
// object, lastUsedAt not an RFC 3339 date and time) spoils it. Any offset is
// accepted for lastUsedAt and converted to UTC; it is written with "Z" and
// the fewest of 0, 3, 6 or 9 fraction digits that are exact.
//
// Writes go to a new temporary sibling "..lunaric-desktop.json.tmp-{ns}"
// (ns: nanoseconds since the epoch, raised where needed so that no two
// writes of this process share one), created with the mode of the file it
// replaces (0644 for a new file, less what the umask takes), written,
// synced and renamed over the file: a reader sees the old file or the new
// one whole. A failed write removes its temporary and leaves the file as it
// was. Within the process, writes and updates of one project directory are
// serialised (different directories do not wait for each other), so
// overlapping updates of different keys all survive.
//
// All functions are blocking: call them on the blocking pool from a task.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/base/error.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::projects {

inline constexpr const char* kProjectSettingsFile = ".lunaric-desktop.json";

// The project's link to the cloud fleet service.
struct ConnectLink {
  std::optional<std::string> org = {};
  std::optional<std::string> project = {};
  std::optional<std::string> cohort = {};

  bool operator==(const ConnectLink&) const = default;
};

struct ProjectSelection {
  std::optional<std::string> target = {};                                       // target
  std::optional<std::string> runtime = {};                                      // runtime
  std::optional<std::string> profile = {};                                      // profile
  std::optional<time::UtcTime> last_used_at = {};                               // lastUsedAt
  std::optional<std::string> deploy_ip = {};                                    // deployIp
  std::optional<ConnectLink> connect = {};                                      // connect
  std::optional<std::map<std::string, std::string>> install_fingerprints = {};  // installFingerprints
  std::optional<std::map<std::string, std::map<std::string, std::string>>> provision_options = {};  // provisionOptions

  bool operator==(const ProjectSelection&) const = default;
};

// The file's object, keys in order, absent fields left out.
void to_json(nlohmann::ordered_json& j, const ConnectLink& link);
void to_json(nlohmann::ordered_json& j, const ProjectSelection& selection);

// The file's bytes for `selection`.
std::string serialize_selection(const ProjectSelection& selection);

// Reads the file's text by the rules above; throws json::Error with the
// reason (the JSON reader's text, or the key and what was wrong with it).
ProjectSelection parse_selection(std::string_view text);

// A failed write or update; what() is the text for the caller to word, e.g.
// "write {dir}/.lunaric-desktop.json: {what()}".
class ProjectSettingsError : public core::Error {
 public:
  // The operating system's text "{strerror} (os error {errno})".
  explicit ProjectSettingsError(int os_error);
  // A refusal with its text.
  explicit ProjectSettingsError(const std::string& text) : core::Error(text) {}

  // The errno of an I/O failure; 0 for a refusal.
  int os_error() const { return os_error_; }

 private:
  int os_error_ = 0;
};

namespace project_settings {

// `directory`/.lunaric-desktop.json.
std::filesystem::path file_path(const std::filesystem::path& directory);

// The selection of `directory`, or nothing when the file is missing, not a
// regular file, over 4 MiB, unreadable or invalid. Never fails, logs nothing.
std::optional<ProjectSelection> read(const std::filesystem::path& directory);

// Writes `selection` as the whole file. Throws ProjectSettingsError with the
// I/O error of creating, writing or syncing the temporary, or of the rename
// (a missing or read-only project directory fails at the temporary).
void write(const std::filesystem::path& directory, const ProjectSelection& selection);

// Reads the selection (the empty one when the file does not exist), applies
// `change` and writes the result; gives the selection as written. An
// exception from `change` is passed on, nothing written. A file that exists
// but cannot be used is never replaced; ProjectSettingsError:
//   ".lunaric-desktop.json cannot be read; refusing to overwrite it: {why}"
//        (not a regular file, over 4 MiB, or an I/O error)
//   ".lunaric-desktop.json is malformed; refusing to overwrite it: {why}"
//        (not JSON, not an object, or a known key that does not fit)
// and the I/O errors of write.
ProjectSelection update(const std::filesystem::path& directory, const std::function<void(ProjectSelection&)>& change);

namespace detail {
// A fresh name for a temporary sibling of the file in `directory`:
// "..lunaric-desktop.json.tmp-{ns}", never the same twice in this process.
std::filesystem::path temporary_path(const std::filesystem::path& directory);
}  // namespace detail

}  // namespace project_settings

}  // namespace core::projects
