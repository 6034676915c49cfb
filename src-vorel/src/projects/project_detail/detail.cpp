/*
 * Runs `lunaric config show --detail` for one project and turns its standard output into a
 * ProjectDetail. The command handler reads `directory` from the call and awaits
 * load_project_detail, which gets the child from cli_command, captures its output under the time
 * limit, and looks at the exit status before it decodes anything. Capture errors, a bad exit and
 * undecodable output each become a commands::CommandError, so the caller has one exception type to
 * handle and its text is the answer.
 */
#include "projects/project_detail/detail.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/foundation/base/text.hpp"
#include "core/services/cli/captured_run.hpp"

namespace app::project_detail {

namespace cp = core::projects;
namespace rt = core::rt;
using core::cli::CapturedRunError;

namespace {

// SpawnFailed and WaitFailed carry an operating system error and share the "spawn" wording.
// TimedOut leaves the switch for the last return, where e.what() completes the sentence, as in
// "timed out after 0.3 s"; a kind without a case ends there too.
commands::CommandError run_failure(const CapturedRunError& e) {
  switch (e.kind()) {
    case CapturedRunError::Kind::SpawnFailed:
    case CapturedRunError::Kind::WaitFailed:
      return commands::CommandError(
          fmt::format("spawn `lunaric config show --detail`: {}", core::os_error_text(e.os_error())));
    case CapturedRunError::Kind::TimedOut:
      break;
    case CapturedRunError::Kind::OutputTooLong:
      return commands::CommandError(fmt::format("lunaric config show --detail printed more than {} bytes on {}",
                                                core::cli::kCapturedStreamMax, e.stream()));
  }
  return commands::CommandError(fmt::format("lunaric config show --detail {}", e.what()));
}

}  // namespace

rt::Task<cp::ProjectDetail> load_project_detail(vorel::App app, std::string directory, rt::Duration limit) {
  const std::filesystem::path dir(directory);
  std::vector<std::string> args = {"config",   "show", "--detail", "--config", (dir / "lunaric.yaml").string(),
                                   "--output", "json"};
  // Awaited outside the try below, so its "CLI not found" error reaches the caller unchanged.
  rt::ChildSpec command = co_await cli_command(std::move(app), std::move(args), dir);
  // Optional only because it is assigned inside the try; the handler always throws, so it holds a
  // value afterwards.
  std::optional<core::cli::CapturedRun> run;
  try {
    run = co_await core::cli::run_captured(std::move(command), limit);
  } catch (const CapturedRunError& e) {
    throw run_failure(e);
  }
  // Comes before decoding, so a valid reply followed by exit code 2 is still an error. `code` is
  // empty when a signal ended the CLI, which prints as None. Standard error may hold any bytes,
  // hence the lossy conversion: 62 ff becomes "b" and U+FFFD.
  if (!run->status.success()) {
    const auto& code = run->status.code;
    throw commands::CommandError(fmt::format("lunaric config show --detail exited {}: {}",
                                             code ? fmt::format("Some({})", *code) : std::string("None"),
                                             core::text::utf8_lossy(run->err)));
  }
  try {
    co_return cp::project_detail_from_output(run->out);
  } catch (const cp::ProjectDetailError& e) {
    throw commands::CommandError(e.what());
  }
}

rt::Task<nlohmann::ordered_json> get_project_detail(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  cp::ProjectDetail detail = co_await load_project_detail(call.app, std::move(directory), kCliLimit);
  co_return nlohmann::ordered_json(detail);
}

}  // namespace app::project_detail
