// What the user does to whole projects from the projects list: create one
// (through the product CLI's `init`), delete one (the CLI's `clean`, then the
// desktop trash), rename and duplicate one (file operations of the desktop
// alone). After each action the catalogue is rescanned with the configured
// projects root and external projects.
//
//   auto actions = ProjectActions::create(runner, catalog, config_dir, trash);
//   CreatedProject p = co_await actions->create_project({.name = "demo", .root = root});
//   co_await actions->delete_project(p.directory);                 // ActionError on failure
//   fs::path renamed = co_await actions->rename_project(dir, "new name");
//
// Every failure is an ActionError whose what() is the text the page shows.
// ProjectActions keeps no state between calls and takes no lock: two actions
// run side by side, and the existence checks and the CLI decide between
// them. File operations, the settings file and the trash run on the
// blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::projects {
class ProjectsCatalog;
}

namespace core::projects_actions {

// How long an `init` or `clean` run is waited for. A run still going at the
// limit is not stopped: it goes on under the runner.
inline constexpr rt::Duration kCliWaitLimit = std::chrono::seconds(300);

// The longest name, in bytes of UTF-8.
inline constexpr std::size_t kMaxNameBytes = 128;

// A failed action. what() is the text, by kind:
//   InvalidName       "invalid name '{name}': {reason}"
//   AlreadyExists     "a project named '{name}' already exists at {containing directory}"
//   DirectoryNotFound "project directory not found: {directory}"
//   PreflightFailed   "preflight failed: {text}"
//   CliFailed         "lunaric CLI failed (exit Some({code})): {message}", or "(exit None)"
//   FilesystemError   "filesystem error: {strerror} (os error {errno})"
//   TrashFailed       "could not move to trash: {the trash's text}"
// Paths are written in their display form (bytes that are not UTF-8 as U+FFFD).
class ActionError : public core::Error {
 public:
  enum class Kind { InvalidName, AlreadyExists, DirectoryNotFound, PreflightFailed, CliFailed, FilesystemError, TrashFailed };

  static ActionError invalid_name(std::string_view name, std::string_view reason);
  static ActionError already_exists(std::string_view name, const std::filesystem::path& containing);
  static ActionError directory_not_found(const std::filesystem::path& directory);
  static ActionError preflight_failed(std::string_view text);
  static ActionError cli_failed(std::string_view message, std::optional<int> exit_code);
  static ActionError filesystem_error(std::error_code error);
  static ActionError trash_failed(std::string_view text);

  Kind kind() const { return kind_; }
  // The run's exit code, for CliFailed.
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  ActionError(Kind kind, const std::string& text, std::optional<int> exit_code = std::nullopt)
      : core::Error(text), kind_(kind), exit_code_(exit_code) {}
  Kind kind_;
  std::optional<int> exit_code_;
};

// The text the commands give the page for an action's failure.
std::string human_error(const ActionError& error);

// What a creation needs: the new project's name (its directory name), the
// projects root, the reference project and the target when given and not
// empty, and the external projects (for the rescan).
struct CreateOptions {
  std::string name = {};
  std::filesystem::path root = {};
  std::optional<std::string> reference = {};
  std::optional<std::string> target = {};
  std::vector<std::filesystem::path> externals = {};
};

// The reply of a creation.
struct CreatedProject {
  std::filesystem::path directory;  // root / name
  std::string name;
};

// {"directory": text, "name": text}, in that order.
void to_json(nlohmann::ordered_json& j, const CreatedProject& project);

// Nothing for a good name, else InvalidName with the first failing rule's
// reason: "name cannot be empty", "name cannot start with '.'", "name cannot
// contain path separators" (a slash or a backslash), "name is too long (max
// 128 characters)" (more than kMaxNameBytes bytes). Nothing else is refused.
void validate_project_name(std::string_view name);

// Copies the directory `from` to `to` (created with its missing parents),
// entry by entry in listing order: entries named `.lunaric-state` are left
// out at every depth, symbolic links are made anew with the same target
// text, directories are copied the same way, regular files with their
// contents and permission bits. Other entries (FIFOs, sockets, devices) are
// left out: copying them could block or makes no sense. Gives the first
// error; what was copied so far stays. Blocks.
std::error_code copy_dir_skipping_state(const std::filesystem::path& from, const std::filesystem::path& to);

// The last of `lines` that holds a character other than white space, as it
// stands; nothing when every line is blank.
std::optional<std::string> last_non_blank_line(const std::vector<std::string>& lines);

class ProjectActions {
 public:
  // Moves a path to the desktop trash; throws core::Error with the trash's
  // text. Blocks.
  using Trash = std::function<void(const std::filesystem::path&)>;

  struct Options {
    rt::Duration cli_limit = kCliWaitLimit;
  };

  // `config_dir` holds `vm_settings.json`, read for the rescans.
  static std::shared_ptr<ProjectActions> create(std::shared_ptr<cli::CliRunner> runner,
                                                std::shared_ptr<projects::ProjectsCatalog> catalog,
                                                std::filesystem::path config_dir, Trash trash);
  static std::shared_ptr<ProjectActions> create(std::shared_ptr<cli::CliRunner> runner,
                                                std::shared_ptr<projects::ProjectsCatalog> catalog,
                                                std::filesystem::path config_dir, Trash trash, Options options);

  const std::filesystem::path& config_dir() const { return config_dir_; }

  // Checks the name, makes the root (mode 0777 before the umask, with its
  // parents) and runs `init <root> --name <name> --output json [--reference
  // R] [--target T]` in the root; then rescans with the options' root and
  // externals. Fails with InvalidName; PreflightFailed "projects root '{}'
  // exists but is not a directory" or "could not create projects root '{}':
  // {}"; AlreadyExists naming the root when root/name exists (links
  // followed), no CLI run then; CliFailed "lunaric init did not complete in
  // time" (no code) or the run's last non-blank line ("lunaric init failed"
  // when none) with its code.
  rt::Task<CreatedProject> create_project(CreateOptions options);

  // Runs `clean <directory> --force` in the directory when it holds an entry
  // `.lunaric-state`, then moves the directory to the trash and rescans.
  // A failed clean whose output says "no such volume" (any case) counts as
  // done once `.lunaric-state` is removed. Fails, leaving the directory in
  // place, with DirectoryNotFound; CliFailed "lunaric clean failed: {last
  // non-blank line}", "lunaric clean was cancelled" (with the code) or
  // "lunaric clean did not complete in time"; TrashFailed.
  rt::Task<void> delete_project(std::filesystem::path directory);

  // Renames the directory to its parent joined with `new_name`, rescans and
  // gives the new directory. Fails with InvalidName, DirectoryNotFound,
  // PreflightFailed "project directory '{}' has no parent", AlreadyExists
  // naming the parent (also for the current name), FilesystemError.
  rt::Task<std::filesystem::path> rename_project(std::filesystem::path directory, std::string new_name);

  // Copies the directory (copy_dir_skipping_state) to its parent joined with
  // `new_name`, rescans and gives the copy. Fails as rename does; a failed
  // copy leaves what was copied.
  rt::Task<std::filesystem::path> duplicate_project(std::filesystem::path directory, std::string new_name);

  // Starts the CLI with `args` in `cwd` (no extra environment) and waits for
  // its end, at most Options::cli_limit; gives the run as it then stands
  // (still running after the limit). Fails with PreflightFailed "{label}:
  // {runner's error}" when it cannot start, CliFailed "{label}: run id
  // vanished — internal error" when the runner no longer knows the run.
  rt::Task<cli::RunSnapshot> run_cli(std::string label, std::vector<std::string> args, std::filesystem::path cwd);

  ProjectActions(std::shared_ptr<cli::CliRunner> runner, std::shared_ptr<projects::ProjectsCatalog> catalog,
                 std::filesystem::path config_dir, Trash trash, Options options);

 private:
  // Rescans with the configured projects root and external projects.
  rt::Task<void> rescan_configured();
  // The new directory beside `directory` for rename and duplicate, after
  // the checks both share.
  rt::Task<std::filesystem::path> sibling_target(std::filesystem::path directory, std::string new_name);

  std::shared_ptr<cli::CliRunner> runner_;
  std::shared_ptr<projects::ProjectsCatalog> catalog_;
  std::filesystem::path config_dir_;
  Trash trash_;
  Options options_;
};

}  // namespace core::projects_actions
