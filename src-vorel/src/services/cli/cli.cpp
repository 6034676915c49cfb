#include "services/cli/cli.hpp"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "shell_handle.hpp"
#include "services/cli/app_state.hpp"
#include "core/foundation/base/error.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/services/path_augment/path_augment.hpp"
#include "projects/projects/cli_locator.hpp"
#include "foundation/services/services.hpp"

namespace app::cli {

namespace {

// How long the CLI's children get to end after SIGTERM at exit.
constexpr auto kExitGrace = std::chrono::milliseconds(1500);

}  // namespace

void apply_login_path(const std::optional<std::string>& path, SetEnv set) {
  if (path && set("PATH", path->c_str(), 1) != 0)
    throw core::Error(fmt::format("could not set PATH: {}", core::os_error_text(errno)));
}

void install(Services& s) {
  // The login shell's PATH first, so everything started later finds the
  // user's tools.
  apply_login_path(core::path_augment::augmented_path());

  ShellHandle handle(s.app);
  auto [source, report] = core::rt::block_on(projects::select_cli_source(&handle));
  s.cli = core::cli::CliRunner::create(source.path);

  const char* home = std::getenv("HOME");
  s.home = home ? home : "/";
  s.vm_paths = core::vm::StatePaths::default_for_home(s.home);

  s.app.manage(std::make_shared<projects::CliSource>(source));
  s.app.manage(std::make_shared<CliAppState>(CliAppState{s.cli}));
  s.at_exit("cli runs", [cli = s.cli] { cli->terminate_live_runs(kExitGrace); });
}

}  // namespace app::cli
