/*
 * Asks the CLI for the provisioning profiles of one target and reads them from its standard
 * output. The command handler takes `directory` and `target` from the call and awaits
 * discover_profiles, which builds the child with cli_command and captures its run. Failing to
 * find, start or wait for the CLI is thrown as a commands::CommandError, while later problems end
 * in an empty list, so the page can't tell them from a target without profiles.
 */
#include "projects/project_detail/profiles.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "core/foundation/base/log.hpp"
#include "core/services/cli/captured_run.hpp"

namespace app::project_detail {

namespace cp = core::projects;
namespace rt = core::rt;
using core::cli::CapturedRunError;

rt::Task<std::vector<cp::DiscoveredProfile>> discover_profiles(vorel::App app, std::string directory,
                                                               std::string target, rt::Duration limit) {
  const std::filesystem::path dir(directory);
  // `target` and `directory` are copied here, not moved, because the log line below still names
  // both.
  std::vector<std::string> args = {"provision", "--list", "--config", (dir / "lunaric.yaml").string(),
                                   "--target",  target,   "--output", "json"};
  rt::ChildSpec command = co_await cli_command(std::move(app), std::move(args), dir);
  std::optional<core::cli::CapturedRun> run;
  try {
    run = co_await core::cli::run_captured(std::move(command), limit);
  } catch (const CapturedRunError& e) {
    using Kind = CapturedRunError::Kind;
    // A time-out or too much output is not rethrown: it is logged, and `run` stays empty for the
    // check below.
    if (e.kind() == Kind::SpawnFailed || e.kind() == Kind::WaitFailed)
      throw commands::CommandError(
          fmt::format("spawn `lunaric provision --list`: {}", core::os_error_text(e.os_error())));
    // The list is best-effort: a stuck or runaway CLI gives none.
    core::log("project-detail", "lunaric provision --list for {} in {}: {}", target, directory, e.what());
  }
  // The first half covers the logged failures and guards the accesses to `run`. The second drops
  // the output of a CLI that exited with another code or died from a signal, even if it was a
  // complete list.
  if (!run || !run->status.success()) co_return std::vector<cp::DiscoveredProfile>{};
  co_return cp::profiles_from_output(run->out);
}

rt::Task<nlohmann::ordered_json> fetch_provision_profiles(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  auto target = call.args.required<std::string>("target");
  auto profiles = co_await discover_profiles(call.app, std::move(directory), std::move(target), kCliLimit);
  co_return nlohmann::ordered_json(profiles);
}

}  // namespace app::project_detail
