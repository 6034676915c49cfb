// The actions a project run carries out, their wire names, the error every
// part of project runs throws, and the label a project directory is shown
// by in log lines.
//
//   ProjectAction a = call.args.required<ProjectAction>("action");  // "install" ... exact
//   wire_name(ProjectAction::ConnectUpload)                          // "connect-upload"
//   directory_label("/home/u/projects/demo/")                        // "demo"
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/foundation/base/error.hpp"
#include "core/foundation/json/reader.hpp"

namespace core::project_runs {

// A refused or failed start; what() is the exact text the page or the agent
// is shown.
class RunError : public core::Error {
 public:
  using core::Error::Error;
};

// Numbered 0 to 7 in this order.
enum class ProjectAction { Install, Build, Provision, Deploy, Clean, Unlock, ConnectUpload, ConnectFleetDeploy };

inline constexpr std::array<std::string_view, 8> kProjectActionNames = {
    "install", "build", "provision", "deploy", "clean", "unlock", "connect-upload", "connect-fleet-deploy"};

// "install", "build", "provision", "deploy", "clean", "unlock",
// "connect-upload", "connect-fleet-deploy".
std::string_view wire_name(ProjectAction action);

// The action with exactly that wire name (case-sensitive), else nothing.
std::optional<ProjectAction> parse_action(std::string_view name);

// The JSON form: the wire name as a string.
void to_json(nlohmann::json& j, ProjectAction action);
void to_json(nlohmann::ordered_json& j, ProjectAction action);

// The directory's last path component ("/a/demo/" gives "demo", trailing
// "." components skipped) when it has one and it is valid UTF-8; otherwise
// the whole text ("/" gives "/", "/a/.." gives "/a/..").
std::string directory_label(std::string_view directory);

}  // namespace core::project_runs

namespace core::json {

// Reads a wire name; anything else fails with
// "unknown variant `x`, expected one of `install`, `build`, ...".
template <>
struct Reader<project_runs::ProjectAction> {
  static project_runs::ProjectAction read(const nlohmann::json& v) {
    return read_enum<project_runs::ProjectAction>(v, project_runs::kProjectActionNames);
  }
};

}  // namespace core::json
