// The product CLI's argument lists of project runs: one pure function per
// kind of run, each refusing missing or malformed values with the text the
// page or the agent is shown (RunError).
//
//   build_args({.directory = "/p/demo", .action = ProjectAction::Build, .target = "qemux86-64"})
//     // "build", "--config", "/p/demo/lunaric.yaml", "--target", "qemux86-64", "--output", "json"
//   connect_upload_args({.directory = "/p/demo", .runtime = " dev "})
//     // "connect", "upload", "dev", "-C", "/p/demo/lunaric.yaml", "--output", "json"
//
// Values are handed to the CLI as separate arguments, never through a shell.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runs/project_runs/project_action.hpp"

namespace core::project_runs {

// What a start asks for. "Non-empty" below means present and not "".
struct ActionRequest {
  std::string directory;
  ProjectAction action = ProjectAction::Install;
  std::optional<std::string> target = {}, runtime = {}, profile = {}, extension = {}, device = {};
  bool connect_sign = false;
  std::vector<std::pair<std::string, std::string>> env = {};  // in the order given
};

// directory + "/lunaric.yaml", without a doubled separator when the directory
// ends in one ("lunaric.yaml" alone for ""); bytes that are not UTF-8 become
// U+FFFD.
std::string config_path(std::string_view directory);

// The argument list of an action that runs through the CLI runner (the
// program itself not included):
//   install   "install", "--config", C, "--target", T, "--output", "json" [+ "--runtime", R]
//   build     the same with "build" [+ "--runtime", R] [+ "-e", E]
//   deploy    "deploy", R, "-d", "root@" + D, "--output", "json" [+ "--target", T] [+ "--connect-sign"]
//   clean     "clean", directory, "--force"
//   unlock    "clean", directory, "--skip-volumes", "--unlock", "--config", C, "--target", T
// (optional parts only when non-empty; a given but empty target is passed on
// for install, build and unlock). Refusals, first failing check wins:
//   "target is required for install/build"       install, build without a target
//   "target is required for unlock"              unlock without a target
//   "runtime is required for deploy"             deploy without a non-empty runtime
//   "device address is required for deploy"      deploy without a non-empty device
//   check_device_address's texts                 deploy with a malformed device
//   "{} must use start_run_with_args directly"   connect-upload, connect-fleet-deploy
//   "provision must use the provisioning terminal"   provision (it never runs as a CLI run)
std::vector<std::string> build_args(const ActionRequest& request);

// Checks a deploy's device address "host" or "host:port" (split at the last
// ":"). The port: decimal 1 to 65535, one optional leading "+", leading zeros
// allowed, else "invalid device port: {}" with the port text quoted. The
// host: 1 to 253 bytes, else "device address is empty or too long"; a dotted
// IPv4 address, or DNS labels (one trailing "." allowed) of 1 to 63 ASCII
// letters, digits and "-" not beginning or ending with "-", else
// "invalid device address: {}" with the whole text quoted.
void check_device_address(std::string_view device);

// The provisioning values of a provision run: the values stored for
// `profile` under provisionOptions in the project's settings file (none when
// no profile is given or the file cannot be read), each replaced by a request
// value of the same name; later request pairs replace earlier ones. Reads the
// settings file: blocking.
std::map<std::string, std::string> merged_provision_env(const std::string& directory,
                                                        const std::optional<std::string>& profile,
                                                        const std::vector<std::pair<std::string, std::string>>& env);

// The pairs go to the CLI as `--env NAME=VALUE`: a name must not be empty
// or hold "=" or a NUL byte, else "invalid environment variable name {}"
// (the name quoted); a value must hold no NUL byte, else "invalid value of
// environment variable {name}: it holds a NUL byte". The first such pair
// fails.
void check_env_names(const std::vector<std::pair<std::string, std::string>>& env);

struct ConnectUploadRequest {
  std::string directory = {}, runtime = {};
  std::optional<std::string> version = {}, target = {};
  bool publish = false;
  std::optional<std::string> deploy_cohort = {};
  bool deploy_activate = false;
};

struct ConnectFleetDeployRequest {
  std::string directory;
  std::optional<std::string> org = {}, project = {};
  std::string runtime_id = {}, cohort_id = {};
  bool activate = false;
  std::optional<std::string> name = {};
};

// "connect", "upload", the runtime trimmed of white space, "-C", C, "--output",
// "json" [+ "--version", V] [+ "--target", T] [+ "--publish"]
// [+ "--deploy-cohort", K [+ "--deploy-activate"]], optional values as given
// and only when non-empty. Refusals, in this order:
//   "connect upload: a runtime is required, but the runtime argument was empty"
//   "connect upload: invalid runtime name {}"   the trimmed runtime begins with "-" (quoted)
std::vector<std::string> connect_upload_args(const ConnectUploadRequest& request);

// "connect", "deploy", "--runtime", RID, "--cohort", CID, "-C", C, "--output",
// "json" [+ "--org", O] [+ "--project", P] [+ "--activate"] [+ "--name", N],
// both ids trimmed of white space. Refusals, in this order:
//   "connect deploy: a runtime id is required, but the runtime_id argument was empty"
//   "connect deploy: a cohort id is required, but the cohort_id argument was empty"
std::vector<std::string> connect_fleet_deploy_args(const ConnectFleetDeployRequest& request);

}  // namespace core::project_runs
