/*
 * Runs the product CLI for the cloud commands and turns the ways a run can end into a result or a
 * failure text. run_connect_cli_json picks the program on a blocking thread, awaits run_captured,
 * then checks the exit status before it parses standard output. run_captured translates the
 * failures of core::cli::run_captured; a failed start stays a CliStartError, so that a caller can
 * word it with its own arguments.
 */
#include "connect/connect/cli.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/services/cli/captured_run.hpp"
#include "core/foundation/json/document.hpp"
#include "core/foundation/json/error.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "projects/projects/cli_locator.hpp"

namespace app::connect {

namespace fs = std::filesystem;
namespace rt = core::rt;

namespace {

// Makes the tail of standard error that was cut from the front start at a
// character.
void start_at_a_character(std::string& err) {
  // A UTF-8 character has at most three continuation bytes (10xxxxxx), so at most three are
  // dropped. A cut inside C3 A9 leaves A9 in front: skip becomes 1 and the text starts at the next
  // character.
  std::size_t skip = 0;
  while (skip < 3 && skip < err.size() && (static_cast<unsigned char>(err[skip]) & 0xC0) == 0x80) ++skip;
  err.erase(0, skip);
}

}  // namespace

fs::path resolve_lunaric_binary() {
  if (const char* explicit_path = std::getenv("LUNARIC_CLI_PATH"); explicit_path && *explicit_path)
    return fs::path(explicit_path);
  if (auto found = projects::resolve_lunaric_cli(nullptr)) return *found;
  return fs::path("lunaric");
}

CliProgram cloud_cli_program() {
  namespace settings = core::settings;
  // Only variables the process lacks are passed on, because env is set over the inherited
  // environment and would otherwise replace the process's own values.
  return CliProgram{resolve_lunaric_binary(), settings::env_overrides_not_in_process_env(
                                                  settings::persisted_cli_overrides(pal::FsPaths().config_dir()))};
}

CliStartError::CliStartError(int os_error) : core::Error(core::os_error_text(os_error)), os_error_(os_error) {}

rt::Task<CliOutcome> run_captured(CliProgram program, std::vector<std::string> args, std::string label,
                                  rt::Duration limit) {
  using core::cli::CapturedRunError;
  rt::ChildSpec command{
      .program = std::move(program.program),
      .args = std::move(args),
      .env = {program.env.begin(), program.env.end()},
      .in = rt::Stdio::Null,
  };
  // Standard output must be whole to be parsed, so passing its cap is an error; standard error is
  // only quoted, so it may lose its front.
  const core::cli::CaptureCaps caps{.out_max = kStdoutMax, .err_max = kStderrKept, .err_keeps_tail = true};
  std::optional<core::cli::CapturedRun> run;
  try {
    run = co_await core::cli::run_captured(std::move(command), limit, caps);
  } catch (const CapturedRunError& e) {
    switch (e.kind()) {
      case CapturedRunError::Kind::SpawnFailed:
      case CapturedRunError::Kind::WaitFailed:
        throw CliStartError(e.os_error());
      case CapturedRunError::Kind::TimedOut:
        throw commands::CommandError(
            fmt::format("lunaric {} timed out after {} s", label, core::cli::seconds_text(limit)));
      case CapturedRunError::Kind::OutputTooLong:
        throw commands::CommandError(
            fmt::format("lunaric {} printed more than {} bytes on standard output", label, kStdoutMax));
    }
    // A kind the switch does not name goes on unchanged.
    throw;
  }
  CliOutcome outcome{run->status, std::move(run->out), std::move(run->err)};
  if (run->err_cut) start_at_a_character(outcome.err);
  co_return outcome;
}

rt::Task<nlohmann::json> run_connect_cli_json(std::vector<std::string> args, rt::Duration limit) {
  // Joined first, since args is moved into the run before the failure texts need it.
  const std::string joined = joined_args(args);
  auto find = [] { return cloud_cli_program(); };
  CliProgram program = co_await rt::spawn_blocking(find);
  std::optional<CliOutcome> outcome;
  try {
    outcome = co_await run_captured(std::move(program), std::move(args), joined, limit);
  } catch (const CliStartError& e) {
    throw commands::CommandError(fmt::format("spawn lunaric {}: {}", joined, e.what()));
  }
  // Tested before the parse: a failed run is reported with its standard error even when it printed
  // valid JSON.
  if (!outcome->status.success())
    throw commands::CommandError(
        fmt::format("lunaric {} exited {}: {}", joined, exit_code_text(outcome->status), trimmed_text(outcome->err)));
  try {
    co_return core::json::parse_document(outcome->out).value;
  } catch (const core::json::Error& e) {
    throw commands::CommandError(fmt::format("parse JSON from `lunaric {}`: {}", joined, e.what()));
  }
}

std::string joined_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

std::string exit_code_text(const rt::ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : std::string("None");
}

std::string trimmed_text(std::string_view bytes) {
  // Decoded before trimming, so that white space beyond ASCII can be recognised.
  const std::string text = core::text::utf8_lossy(bytes);
  return std::string(core::text::trim_white_space(text));
}

void refuse_option_like(std::string_view command, std::string_view option, std::string_view value) {
  // Only the first byte counts: "-" alone is refused, while an empty value or " -x" passes.
  if (!value.starts_with('-')) return;
  throw commands::CommandError(fmt::format("{}: the {} value {} begins with \"-\" and would be read as an option",
                                           command, option, core::json::debug_quoted(value)));
}

}  // namespace app::connect
