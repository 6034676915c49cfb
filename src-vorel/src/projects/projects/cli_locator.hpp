// Finding the product CLI `lunaric`: the user's configured override, the
// installs in the usual directories and on PATH (each asked for its version
// and judged against the minimum), and the sidecar copy installed beside the
// application. `select_cli_source` runs once at start-up and fixes the
// process-wide EFFECTIVE_CLI; the other lookups are for later callers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.hpp"
#include "core/foundation/rt/once_cell.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::projects {

inline constexpr const char* kMinCliVersion = "0.39.0";

// One install found on the system.
struct SystemCli {
  std::filesystem::path path;          // candidate directory joined with "lunaric", as found
  std::optional<std::string> version;  // exactly one of version and error is set
  std::optional<std::string> error;
  bool meets_minimum = false;
  bool in_use = false;
};

enum class CliEnvKind { System = 0, Configured = 1, Bundled = 2, Missing = 3 };

struct CliEnvReport {
  std::vector<SystemCli> installs;  // discovery order; empty when the override is used
  std::optional<std::filesystem::path> path;
  std::optional<std::string> version;
  std::string min_version = kMinCliVersion;
  bool multiple = false;           // two or more installs
  bool has_outdated = false;       // some install reported a version below the minimum
  bool outdated_fallback = false;  // none meets the minimum and some is outdated
  CliEnvKind kind = CliEnvKind::Missing;
};

// The CLI chosen at launch; readers use only the path.
struct CliSource {
  enum class Kind { Path, Bundled };
  Kind kind = Kind::Path;
  std::filesystem::path path;
};

// The CLI chosen by the first completed select_cli_source.
extern core::rt::OnceCell<std::filesystem::path> EFFECTIVE_CLI;

// Inspects, chooses the source and fills EFFECTIVE_CLI if it is still empty.
core::rt::Task<std::pair<CliSource, CliEnvReport>> select_cli_source(const AppHandle* app);
// The inspection alone, repeated in full on every call; changes no state.
core::rt::Task<CliEnvReport> inspect_cli_env(const AppHandle* app);

// The override, else EFFECTIVE_CLI, else locate_lunaric_binary, else the
// sidecar copy. Runs no CLI; blocking file-system checks.
std::optional<std::filesystem::path> resolve_lunaric_cli(const AppHandle* app);
// The first regular file "lunaric" in the candidate directories.
std::optional<std::filesystem::path> locate_lunaric_binary();

// The sidecar copy: beside the executable, in the resource directory's
// "binaries", or in the development tree's "src-vorel/binaries".
std::optional<std::filesystem::path> resolve_bundled_sidecar(const AppHandle& app);
// The sidecar beside the running executable, computed once (NEAR_EXE).
std::optional<std::filesystem::path> bundled_sidecar_near_exe();
std::optional<std::filesystem::path> compute_bundled_sidecar_near_exe();
// The same rule for a given executable: the sidecar in its directory, unless
// that is the executable itself.
std::optional<std::filesystem::path> sidecar_beside(const std::optional<std::filesystem::path>& exe);
// "lunaric", then "lunaric-<target triple>", as an executable regular file.
std::optional<std::filesystem::path> sidecar_in_dir(const std::filesystem::path& dir);

// HOME when it is an absolute path, else "/".
std::filesystem::path dirs_like_home();
// Where installs are looked for, in order: ~/.cargo/bin, ~/.local/bin,
// /opt/homebrew/bin, /usr/local/bin, then each PATH entry ("" for an empty one).
std::vector<std::filesystem::path> cli_candidate_dirs();

}  // namespace app::projects
