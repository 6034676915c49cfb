// One read of a project's configuration by the product CLI: runs
// `<binary> config show --config <directory>/lunaric.yaml --output json` in
// the project directory and makes its reply (config_reply.hpp) into a
// Project. The child runs in its own process group with standard input on
// /dev/null and both output streams piped; their lines, standard output and
// standard error in the order they arrive, joined with "\n", are the text
// the reply is cut from (so a line with braces on standard error before the
// reply spoils it). No runtime thread is blocked.
//
//   Project p = co_await projects::run_config_show(binary, dir, env);  // core::Error on failure
//
// Every run has a time limit; at the limit the child's whole process group
// is killed and the child reaped before the failure is thrown. A run whose
// child has exited is read once both streams have ended, or 250 ms after the
// exit when something it left behind keeps them open.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/projects/projects/config_reply.hpp"
#include "core/projects/projects/project.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::projects {

// The time limit of every configuration read.
inline constexpr rt::Duration kConfigShowLimit = std::chrono::seconds(60);
// Output (both streams, counting a line feed per line) beyond this ends the
// run: no reply is that long.
inline constexpr std::size_t kConfigOutputMax = std::size_t{4} << 20;

// A run that gave no reply; what() says why.
class ConfigShowError : public core::Error {
 public:
  using core::Error::Error;
};

// "config", "show", "--config", the display form of
// `directory`/lunaric.yaml (bytes that are not UTF-8 as U+FFFD), "--output",
// "json".
std::vector<std::string> config_show_args(const std::filesystem::path& directory);

// Runs the CLI as above with `env` set over the inherited environment (for
// the user's CLI overrides, pass only those this process lacks) and gives
// the directory's Project (is_external false). Throws:
//   ConfigShowError "spawn `lunaric config show`: {os error}"
//   ConfigShowError "wait for `lunaric config show`: {os error}"
//   ConfigShowError "lunaric config show timed out after {seconds} s"
//   ConfigShowError "lunaric config show printed more than {kConfigOutputMax} bytes"
//   ConfigShowError "lunaric config show exited Some(N)" (None for a signal)
//   ConfigReplyError (config_reply.hpp) for output without a usable reply
rt::Task<Project> run_config_show(std::filesystem::path binary, std::filesystem::path directory,
                                  std::map<std::string, std::string> env = {},
                                  rt::Duration limit = kConfigShowLimit);

}  // namespace core::projects
