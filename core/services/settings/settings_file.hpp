// The desktop's settings file, `vm_settings.json` in the configuration
// directory: one JSON object whose members are the user's choices on the
// Settings page, the projects kept outside the projects root and the agent's
// settings. This component is the one writer of the file for the whole
// program: every subsystem changes its own members through
// update_json_sidecar_with, which keeps every other member as it is.
//
//   settings::update_json_sidecar(config_dir, "cpus", 4);            // SettingsError on failure
//   settings::update_json_sidecar_with(config_dir, [](nlohmann::json& o) { o["agent"] = ...; });
//   auto stored = settings::read_persisted(config_dir);                // nullopt: unreadable
//   auto env = settings::persisted_cli_overrides(config_dir);          // LUNARIC_* -> value
//
// The writer rewrites the whole file: pretty-printed (two spaces, ": "),
// members in ascending byte order of their names, UTF-8 unescaped, no line
// feed after the closing brace, final mode 0600. Writes inside the process
// are serialised by one lock; each goes through a temporary sibling of its
// own (created with mode 0600, written, synced), renamed over the file, so a
// reader sees the old file or the new one whole. A file that exists but
// cannot be read, is not valid JSON or is not an object is never overwritten.
//
// Every function here is synchronous and blocking: call it on the blocking
// pool (rt::spawn_blocking) from a task.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"

namespace core::settings {

inline constexpr const char* kVmSettingsFile = "vm_settings.json";

// A failure of the writer or of a validation; what() is the text the page
// shows unchanged.
class SettingsError : public core::Error {
 public:
  using core::Error::Error;
};

// `vm_settings.json` in `config_dir`.
std::filesystem::path settings_file_path(const std::filesystem::path& config_dir);

// Reads the file (absent: an empty object), applies `change` to the object
// and writes the result, all under the process-wide lock. Failures, each a
// SettingsError, the file left as it was:
//   "create {dir quoted}: {os error}"             the directory cannot be made
//   "vm_settings.json cannot be read; refusing to overwrite it"
//                                                 not a regular file, over
//                                                 4 MiB, or unreadable
//   "vm_settings.json is malformed; refusing to overwrite it: {parse error}"
//   "vm_settings.json is not a JSON object; refusing to overwrite it"
//   "serialize vm_settings.json: {}"
//   "write tmp: {os error}"                       the temporary file is removed
//   "rename: {os error}"                          the temporary file is removed
// An exception thrown by `change` is passed on, nothing written.
void update_json_sidecar_with(const std::filesystem::path& config_dir,
                              const std::function<void(nlohmann::json& object)>& change);

// update_json_sidecar_with setting one member (replaced, or added).
void update_json_sidecar(const std::filesystem::path& config_dir, std::string_view member,
                         const nlohmann::json& value);

// The Settings members, each empty when absent or null.
struct Persisted {
  std::optional<std::uint32_t> memory_mib;                   // memoryMiB
  std::optional<std::uint32_t> cpus;                         // cpus
  std::optional<std::uint32_t> disk_size_gib;                // diskSizeGiB
  std::optional<std::string> vm_dir_override;                // vmDirOverride
  std::optional<std::string> projects_location;              // projectsLocation
  std::optional<std::string> preferred_terminal_bundle_path; // preferredTerminalBundlePath
  std::optional<std::string> cli_repo_url;                   // cliRepoUrl
  std::optional<std::string> cli_sdk_repo_url;               // cliSdkRepoUrl
  std::optional<std::string> cli_distro_channel;             // cliDistroChannel
  std::optional<std::string> cli_distro_release;             // cliDistroRelease
  std::optional<std::string> cli_vm_channel_url_base;        // cliVmChannelUrlBase
  std::optional<std::string> cli_binary_override;            // cliBinaryOverride
  std::vector<std::string> external_projects;                // externalProjects; empty when absent

  bool operator==(const Persisted&) const = default;
};

// The file read strictly: nothing when it is absent, not a regular file, over
// 4 MiB, not one JSON object (trailing text, a member named twice at any
// depth), or when a Settings member has another type (the numbers: null or
// an integer from 0 to 4294967295; the texts: null or a string;
// externalProjects: an array of strings, null refused). Other members are
// skipped whatever their value.
std::optional<Persisted> read_persisted(const std::filesystem::path& config_dir);

// Environment variables by name (the same type as core::cli::EnvMap).
using EnvMap = std::map<std::string, std::string>;

// One row of the fixed table of the product CLI's environment overrides.
struct CliOverride {
  std::string_view member;    // of vm_settings.json
  std::string_view variable;  // of the product CLI's environment
  std::optional<std::string> Persisted::*field;
};

inline constexpr std::array<CliOverride, 5> kCliOverrides{{
    {"cliRepoUrl", "LUNARIC_REPO_URL", &Persisted::cli_repo_url},
    {"cliSdkRepoUrl", "LUNARIC_SDK_REPO_URL", &Persisted::cli_sdk_repo_url},
    {"cliDistroChannel", "LUNARIC_DISTRO_CHANNEL", &Persisted::cli_distro_channel},
    {"cliDistroRelease", "LUNARIC_DISTRO_RELEASE", &Persisted::cli_distro_release},
    {"cliVmChannelUrlBase", "LUNARIC_VM_CHANNEL_URL_BASE", &Persisted::cli_vm_channel_url_base},
}};

// The overrides that are set, trimmed of Unicode white space; blank ones are
// left out. Empty when the file is unreadable.
EnvMap persisted_cli_overrides(const std::filesystem::path& config_dir);

// The entries whose variable this process's environment does not have (a
// variable set to the empty text counts as had): what a product CLI command
// gets added to its environment, so the process environment wins.
EnvMap env_overrides_not_in_process_env(const EnvMap& overrides);

// Nothing stays nothing; otherwise trimmed of Unicode white space at both
// ends, and nothing when that leaves no text.
std::optional<std::string> normalize_string(std::optional<std::string_view> value);

// The value to store for a path typed or picked by the user: null when
// normalize_string gives nothing, otherwise the trimmed text when it names
// anything that exists (links followed; a relative text against the working
// directory, kept as typed). Otherwise SettingsError "path does not exist: {trimmed}".
nlohmann::json validate_path(std::optional<std::string_view> value);

// validate_path, except that a text naming nothing that exists is still
// accepted when `found_on_path` finds it as a program.
nlohmann::json validate_terminal_bundle_path(std::optional<std::string_view> value,
                                             const std::function<bool(std::string_view)>& found_on_path);

// True when the trimmed text names an existing regular file (links followed).
bool is_regular_file_path(std::optional<std::string_view> value);

namespace detail {
// Creates a new file beside `target`, named `<target name>.tmp.<pid>.<n>`
// (never an existing file: O_EXCL), with mode 0600 from its creation (less
// only when the umask takes more away), writes `bytes` whole and syncs them.
// Returns its path. On failure nothing is left behind and std::system_error
// carries the errno.
std::filesystem::path write_private_temporary(const std::filesystem::path& target, std::string_view bytes);
}  // namespace detail

}  // namespace core::settings
