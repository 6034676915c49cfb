/*
 * Turns run requests into argument lists for the CLI and checks the values that go into them. Each
 * builder makes its refusals first, by throwing RunError, then lays down the fixed arguments and
 * appends the optional ones through push_if. build_args covers the plain actions and turns away
 * those with a route of their own; the two connect builders take their own request types. Nothing
 * here keeps state; only merged_provision_env touches the disk, through the project settings.
 */
#include "core/runs/project_runs/run_args.hpp"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/projects/projects/project_settings.hpp"

namespace core::project_runs {
namespace {

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decimal 1 to 65535 with one optional leading "+"; leading zeros allowed.
bool is_port(std::string_view text) {
  // Only one sign is removed: "++80" then fails the digit check, and "+" alone is left empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value at 655359 or less, so a long run of digits cannot
    // overflow it.
    if (value > 65535) return false;
  }
  return value >= 1;
}

// Four decimal numbers from 0 to 255 joined by ".".
bool is_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The length limit keeps the number at 999 or less. An empty part covers leading, trailing and
    // doubled dots.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    // Leaving only after the last part is counted lets "1.2.3" end with 3 parts and be refused
    // below.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_dns_label(std::string_view label) {
  // The empty test must come first, since front and back need at least one character.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-') return false;
  }
  return true;
}

bool is_host_name(std::string_view host) {
  // Only one dot is dropped: "host.." still ends in an empty label and is refused.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    if (!is_dns_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Adds flag and value together or not at all, so the CLI never sees a flag without its value.
void push_if(std::vector<std::string>& args, std::string_view flag, const std::optional<std::string>& value) {
  if (!non_empty(value)) return;
  args.emplace_back(flag);
  args.push_back(*value);
}

}  // namespace

std::string config_path(std::string_view directory) {
  std::string path = text::utf8_lossy(directory);
  // An empty directory gets no separator, which would turn the relative file name into a path at
  // the root.
  if (!path.empty() && !path.ends_with('/')) path += '/';
  path += "lunaric.yaml";
  return path;
}

void check_device_address(std::string_view device) {
  std::string_view host = device;
  // The port is checked before the host, so an address wrong in both is reported for its port.
  // "host:" fails here with an empty port. In "a:1:80" the host is "a:1", which is refused below
  // because a label cannot hold a colon.
  if (const auto colon = device.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = device.substr(colon + 1);
    if (!is_port(port)) throw RunError("invalid device port: " + json::debug_quoted(port));
    host = device.substr(0, colon);
  }
  // Measured after the split, so the port does not count towards the 253 bytes.
  if (host.empty() || host.size() > 253) throw RunError("device address is empty or too long");
  if (is_ipv4(host)) return;
  if (!is_host_name(host)) throw RunError("invalid device address: " + json::debug_quoted(device));
}

std::vector<std::string> build_args(const ActionRequest& r) {
  std::vector<std::string> args;
  switch (r.action) {
    case ProjectAction::Install:
    case ProjectAction::Build:
      if (!r.target) throw RunError("target is required for install/build");
      args = {std::string(wire_name(r.action)), "--config", config_path(r.directory), "--target", *r.target, "--output",
              "json"};
      push_if(args, "--runtime", r.runtime);
      // An install ignores a given extension.
      if (r.action == ProjectAction::Build) push_if(args, "-e", r.extension);
      return args;
    case ProjectAction::Deploy:
      if (!non_empty(r.runtime)) throw RunError("runtime is required for deploy");
      if (!non_empty(r.device)) throw RunError("device address is required for deploy");
      // Must follow the check for a non-empty device, which makes the dereference valid, and
      // precede the list that puts the address behind "root@".
      check_device_address(*r.device);
      args = {"deploy", *r.runtime, "-d", "root@" + *r.device, "--output", "json"};
      push_if(args, "--target", r.target);
      if (r.connect_sign) args.emplace_back("--connect-sign");
      return args;
    case ProjectAction::Clean:
      return {"clean", r.directory, "--force"};
    case ProjectAction::Unlock:
      if (!r.target) throw RunError("target is required for unlock");
      // Unlocking is the CLI's "clean" command with other flags; "--skip-volumes" is passed here,
      // while "--force" belongs to the plain clean above.
      return {"clean", r.directory, "--skip-volumes", "--unlock", "--config", config_path(r.directory), "--target",
              *r.target};
    case ProjectAction::Provision:
      throw RunError("provision must use the provisioning terminal");
    case ProjectAction::ConnectUpload:
    case ProjectAction::ConnectFleetDeploy:
      // Leaves the switch for the shared refusal below, whose text begins with the action's wire
      // name.
      break;
  }
  throw RunError(fmt::format("{} must use start_run_with_args directly", wire_name(r.action)));
}

std::map<std::string, std::string> merged_provision_env(const std::string& directory,
                                                        const std::optional<std::string>& profile,
                                                        const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::string, std::string> values;
  // Without a profile the settings file is not read at all.
  if (profile) {
    const auto settings = projects::project_settings::read(std::filesystem::path(directory));
    if (settings && settings->provision_options) {
      if (const auto it = settings->provision_options->find(*profile); it != settings->provision_options->end()) {
        values = it->second;
      }
    }
  }
  // Runs after the stored values are copied so that the request wins: a stored A=1 with request
  // pairs A=2 and A=3 ends as A=3.
  for (const auto& [name, value] : env) values[name] = value;
  return values;
}

void check_env_names(const std::vector<std::pair<std::string, std::string>>& env) {
  // Each pair reaches the CLI as one argument "NAME=VALUE" after `--env`,
  // which no shell reads: a name may be anything that form carries back.
  for (const auto& [name, value] : env) {
    // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
    // would end before it and hold only "=".
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      throw RunError("invalid environment variable name " + json::debug_quoted(name));
    if (value.find('\0') != std::string::npos)
      throw RunError("invalid value of environment variable " + json::debug_quoted(name) + ": it holds a NUL byte");
  }
}

std::vector<std::string> connect_upload_args(const ConnectUploadRequest& r) {
  // Trimmed before the checks, so " -x" is caught as an option and a blank runtime as empty.
  const std::string_view runtime = text::trim_white_space(r.runtime);
  if (runtime.empty()) throw RunError("connect upload: a runtime is required, but the runtime argument was empty");
  // A runtime is a positional argument: one that looks like an option would
  // be read as one.
  if (runtime.starts_with('-')) throw RunError("connect upload: invalid runtime name " + json::debug_quoted(runtime));
  std::vector<std::string> args = {"connect", "upload", std::string(runtime), "-C", config_path(r.directory), "--output",
                                   "json"};
  push_if(args, "--version", r.version);
  push_if(args, "--target", r.target);
  if (r.publish) args.emplace_back("--publish");
  // Activation is tied to a cohort: deploy_activate without a non-empty cohort is dropped
  // silently.
  if (non_empty(r.deploy_cohort)) {
    push_if(args, "--deploy-cohort", r.deploy_cohort);
    if (r.deploy_activate) args.emplace_back("--deploy-activate");
  }
  return args;
}

std::vector<std::string> connect_fleet_deploy_args(const ConnectFleetDeployRequest& r) {
  // The trimmed views serve both the checks and the arguments, so an id of blanks counts as
  // missing; the runtime id is reported first when both are.
  const std::string_view runtime_id = text::trim_white_space(r.runtime_id);
  const std::string_view cohort_id = text::trim_white_space(r.cohort_id);
  if (runtime_id.empty()) {
    throw RunError("connect deploy: a runtime id is required, but the runtime_id argument was empty");
  }
  if (cohort_id.empty()) throw RunError("connect deploy: a cohort id is required, but the cohort_id argument was empty");
  std::vector<std::string> args = {"connect", "deploy", "--runtime", std::string(runtime_id), "--cohort",
                                   std::string(cohort_id), "-C", config_path(r.directory), "--output", "json"};
  push_if(args, "--org", r.org);
  push_if(args, "--project", r.project);
  // Here activation stands alone, as the cohort is mandatory.
  if (r.activate) args.emplace_back("--activate");
  push_if(args, "--name", r.name);
  return args;
}

}  // namespace core::project_runs
