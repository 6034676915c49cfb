// What the target tools ask outside the process: the distribution's target
// catalogue `targets.json` from the package repository, and a project
// target's provisioning profiles from the product CLI. Both are bounded in
// time and size, so a stuck or runaway peer ends the call instead of
// holding it.
//
//   auto names = co_await mcp::fetch_repo_targets("scarthgap", "stable");   // RepoTargetsError
//   auto found = co_await mcp::discover_provision_profiles(cli, dir, "rpi4");
//   if (auto* reply = std::get_if<mcp::ProfilesReply>(&found)) use(reply->value);
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp {

// A catalogue fetch that gave no names; what() is the tool's message.
class RepoTargetsError : public core::Error {
 public:
  using core::Error::Error;
};

struct RepoFetchLimits {
  // The whole fetch: connecting, every redirect, the head and the body.
  rt::Duration time_limit = std::chrono::seconds(30);
  std::size_t body_max = std::size_t{4} << 20;
};

// The sorted target names (the member names of the catalogue's object) of
// "{base}/{release}/{channel}/targets.json": base is LUNARIC_REPO_URL of this
// process as given (when set and UTF-8) or the built-in repository; release
// and channel are percent-encoded as one path segment each. One GET with
// User-Agent "lunaric-desktop", over https or plain http to a loopback host
// only (package_repo's rule), redirects followed by the same rule (at most
// 10). Throws RepoTargetsError:
//   "fetch {url}: {why}"          no response: the client's text (a time-out
//                                 included), a refused address or redirect
//   "HTTP {code} {phrase} from {url}"   a status outside 200 to 299
//   "decode targets.json: {why}"  the body broken off, past the size limit,
//                                 not JSON or not an object
rt::Task<std::vector<std::string>> fetch_repo_targets(std::string release, std::string channel,
                                                      RepoFetchLimits limits = {});

struct ProvisionListLimits {
  // At the limit the CLI's whole process group gets SIGKILL.
  rt::Duration time_limit = std::chrono::seconds(60);
  // Per output stream; one byte more kills the group the same way.
  std::size_t output_max = std::size_t{4} << 20;
};

// The CLI's answer on standard output after a successful exit, parsed as one
// JSON value ({"profiles": []} when it is not one).
struct ProfilesReply {
  nlohmann::json value;
};
// The CLI ran and failed: its standard error (invalid UTF-8 replaced,
// trimmed of white space), or why it was stopped:
//   "lunaric provision --list timed out after {seconds} s"
//   "lunaric provision --list printed more than {n} bytes on {stream}"
struct ProfilesCliFailure {
  std::string text;
};
// The CLI could not be run: "spawn `lunaric provision --list`: {os error}"
// (or "wait for ..." when its end could not be awaited).
struct ProfilesStartFailure {
  std::string text;
};
using ProfileDiscovery = std::variant<ProfilesReply, ProfilesCliFailure, ProfilesStartFailure>;

// Runs `{cli} provision --list --config {directory}/lunaric.yaml --target
// {target} --output json` in `directory` with standard input on /dev/null,
// the application's environment and its own process group. Never throws for
// the child's sake.
rt::Task<ProfileDiscovery> discover_provision_profiles(std::filesystem::path cli, std::filesystem::path directory,
                                                       std::string target, ProvisionListLimits limits = {});

}  // namespace core::mcp
