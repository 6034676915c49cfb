/*
 * Holds the command table of the project detail area and builds the child process that its CLI
 * runs start from. cli_command looks up the program and the stored overrides on the blocking pool,
 * then combines them with the caller's arguments and directory. It starts nothing itself:
 * load_project_detail and discover_profiles pass the returned spec on to run_captured.
 */
#include "projects/project_detail/project_detail.hpp"

#include <optional>

#include "shell_handle.hpp"
#include "core/services/settings/settings_file.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "projects/project_detail/detail.hpp"
#include "projects/project_detail/profiles.hpp"
#include "projects/project_detail/repo_targets.hpp"
#include "projects/project_detail/selection.hpp"
#include "projects/projects/cli_locator.hpp"

namespace app::project_detail {

namespace fs = std::filesystem;
namespace rt = core::rt;

namespace {

constexpr commands::Command kCommands[] = {
    {.name = "get_project_detail", .task = get_project_detail},
    {.name = "fetch_provision_profiles", .task = fetch_provision_profiles},
    {.name = "get_project_settings", .task = get_project_settings},
    {.name = "save_project_settings", .task = save_project_settings, .in_order = true},
    {.name = "get_install_guidance", .task = get_install_guidance},
    {.name = "list_repo_targets", .task = list_repo_targets},
};

// What one trip to the blocking pool brings back. `program` is empty when no CLI was found; `env`
// has only the overrides that the process environment lacks.
struct Found {
  std::optional<fs::path> program;
  core::settings::EnvMap env;
};

}  // namespace

commands::CommandList commands() { return kCommands; }

rt::Task<rt::ChildSpec> cli_command(vorel::App app, std::vector<std::string> args, fs::path directory) {
  // Captures `app` by value, so the lambda owns what it uses on the pool thread. The handle lives
  // inside the lambda because the lookup takes its address.
  auto find = [app] {
    const ShellHandle handle(app);
    const auto config_dir = pal::FsPaths().config_dir();
    return Found{projects::resolve_lunaric_cli(&handle),
                 core::settings::env_overrides_not_in_process_env(core::settings::persisted_cli_overrides(config_dir))};
  };
  Found found = co_await rt::spawn_blocking(find);
  // Has to precede the dereference of `program` below.
  if (!found.program) throw commands::CommandError("`lunaric` CLI not found (no system install or bundled sidecar)");
  // A variable already set in this process wins, because `env` leaves it out: with "mine" in the
  // environment, a stored "beta" is not passed on. Null input keeps a CLI that reads standard
  // input from waiting on it.
  co_return rt::ChildSpec{
      .program = std::move(*found.program),
      .args = std::move(args),
      .cwd = std::move(directory),
      .env = {found.env.begin(), found.env.end()},
      .in = rt::Stdio::Null,
  };
}

}  // namespace app::project_detail
