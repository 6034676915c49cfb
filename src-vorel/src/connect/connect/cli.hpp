// How the cloud commands run the product CLI: which executable
// (`resolve_lunaric_binary`), the one-shot JSON runner of the listings
// (`run_connect_cli_json`), and the captured run underneath it that the
// project link commands read in their own way.
//
//   nlohmann::json reply = co_await connect::run_connect_cli_json({"connect", "orgs", "list", "--output", "json"});
//
// A captured run: the executable with the arguments, one argument each and no
// shell; standard input on /dev/null, standard output and standard error on
// pipes read together to their ends; the user's stored CLI environment
// overrides added for the variables this process lacks; the application's
// working directory; the child the leader of its own process group. Every run
// has a time limit, after which the whole group is killed and the child
// reaped; standard output beyond kStdoutMax kills the group the same way;
// standard error is read to its end but only its last kStderrKept bytes are
// kept. The run counts as ended once both streams have ended and the child
// has exited, or 250 ms after the exit when something the child left behind
// keeps a stream open.
//
// No text here names the executable that actually ran: they all say
// "lunaric".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/commands/args.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/services/settings/settings_file.hpp"

namespace app::connect {

// The time limits of the cloud commands' CLI runs.
inline constexpr core::rt::Duration kListLimit = std::chrono::seconds(60);
inline constexpr core::rt::Duration kLinkLimit = std::chrono::seconds(120);
inline constexpr core::rt::Duration kLogoutLimit = std::chrono::seconds(60);
// Standard output beyond this ends the run; of standard error only the last
// kStderrKept bytes are kept.
inline constexpr std::size_t kStdoutMax = std::size_t{16} << 20;
inline constexpr std::size_t kStderrKept = std::size_t{64} << 10;

// LUNARIC_CLI_PATH when set and not empty (unchanged, not checked); else the
// CLI the discovery finds (projects::resolve_lunaric_cli without a resource
// directory); else the bare name "lunaric", looked up on PATH at the start.
// Evaluated anew on every call; blocking file-system checks.
std::filesystem::path resolve_lunaric_binary();

// What a cloud command's captured run starts.
struct CliProgram {
  std::filesystem::path program;
  core::settings::EnvMap env;  // set over the inherited environment
};

// resolve_lunaric_binary() and the stored CLI overrides of vm_settings.json
// whose variables this process's environment lacks. Blocking.
CliProgram cloud_cli_program();

// A captured run that could not be started, or whose wait failed; what() is
// the system's text "{strerror} (os error {errno})".
class CliStartError : public core::Error {
 public:
  explicit CliStartError(int os_error);
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

struct CliOutcome {
  core::rt::ExitStatus status;
  std::string out;  // every byte of standard output
  std::string err;  // the last kStderrKept bytes of standard error, cut at a character
};

// Runs `program` with `args` as described above. `label` names the run in the
// failures other than a failed start:
//   CliStartError                  the start or the wait failed
//   CommandError "lunaric {label} timed out after {seconds} s"
//   CommandError "lunaric {label} printed more than 16777216 bytes on standard output"
core::rt::Task<CliOutcome> run_captured(CliProgram program, std::vector<std::string> args, std::string label,
                                        core::rt::Duration limit);

// Runs the cloud CLI (cloud_cli_program) with `args` and gives its standard
// output as one JSON document (white space around it allowed; a name given
// twice in an object keeps its later value). Throws CommandError:
//   "spawn lunaric {args}: {os error}"              the start or the wait failed
//   "lunaric {args} exited {Some(N)|None}: {standard error, trimmed}"
//   "parse JSON from `lunaric {args}`: {the JSON reader's text}"
//   and the time limit and output cap texts of run_captured (label {args}),
// {args} being the arguments joined by single spaces.
core::rt::Task<nlohmann::json> run_connect_cli_json(std::vector<std::string> args,
                                                    core::rt::Duration limit = kListLimit);

// The arguments joined by single spaces.
std::string joined_args(const std::vector<std::string>& args);

// "Some(N)" for an exit code, "None" for an end by a signal.
std::string exit_code_text(const core::rt::ExitStatus& status);

// Standard error as the texts quote it: UTF-8 (ill-formed bytes as U+FFFD),
// trimmed of Unicode white space at both ends.
std::string trimmed_text(std::string_view bytes);

// The CLI reads a value that begins with "-" as an option. Throws
// CommandError "{command}: the {option} value {value in double quotes} begins
// with \"-\" and would be read as an option" for such a value.
void refuse_option_like(std::string_view command, std::string_view option, std::string_view value);

}  // namespace app::connect
