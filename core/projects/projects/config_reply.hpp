// The product CLI's answer to `config show --config <dir>/lunaric.yaml
// --output json`: the first JSON object in the run's output, read into a
// ProjectConfigDto and made into a Project. Pure functions over text; the run
// itself is config_show.hpp.
//
//   auto dto = projects::read_config_output(output);   // ConfigReplyError
//   Project p = std::move(dto).into_project(directory);
//
// The reply's members read (any other member, at any level, is skipped
// whatever its value; order does not matter):
//   distro              object {release, channel}: each a string, absent or
//                       null for none; absent or null: no distro
//   default_target      string; absent or null: none
//   supported_targets   "*": all; another string: a list of that one name;
//                       an array of strings: that list ("*" in it is a name);
//                       absent or null: unspecified
//   runtimes            array of {name (required string), target,
//                       target_board, version (strings, absent or null for
//                       none), signing_enabled (true or false; absent: false)};
//                       absent: empty; null refused
//   provision_profiles  array of strings; absent: empty; null refused
//   connect             object {org, project} like distro
// Refused, each with its text (ConfigReplyError::what()):
//   a member read here given twice in its object      "duplicate field `x`"
//   a runtime without name                            "missing field `name`"
//   a value of another type                           "invalid type: integer `5`, expected a string"
//   a supported_targets array member not a string     "supported_targets array member is not a string: 5"
//   supported_targets true, false, a number, object   "unexpected supported_targets shape: {"a":1}"
//   text that is not JSON, or nested past 128 levels  the JSON reader's text
//   an object over kConfigReplyMax bytes              "configuration reply of N bytes is over the limit of M bytes"
//   output without an object                          "no JSON object in the output"
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/projects/projects/project.hpp"

namespace core::projects {

// Far beyond any real reply (a few kilobytes); keeps a runaway one from
// turning into a large tree in memory.
inline constexpr std::size_t kConfigReplyMax = std::size_t{1} << 20;

class ConfigReplyError : public core::Error {
 public:
  using core::Error::Error;
};

// The reply as read; its objects read straight into the model's records.
struct ProjectConfigDto {
  std::optional<Distro> distro = {};
  std::optional<std::string> default_target = {};
  SupportedTargetsSpec supported_targets = {};
  std::vector<Runtime> runtimes = {};
  std::vector<std::string> provision_profiles = {};
  std::optional<ConnectMirror> connect = {};

  // The project in `directory` (used as given): its name from the path,
  // has_state from state_file_exists() now, is_external false (the caller
  // decides it).
  Project into_project(const std::filesystem::path& directory) &&;

  bool operator==(const ProjectConfigDto&) const = default;
};

// The bytes from the first "{" to the "}" that closes it, both included;
// braces inside JSON strings (backslash escapes honoured) do not count.
// Nothing when there is no "{" or the first one is never closed (no later
// "{" is tried). Does not check that the slice is JSON.
std::optional<std::string_view> extract_first_json_object(std::string_view text);

// Reads one reply object (the slice extract_first_json_object gives).
ProjectConfigDto parse_config_reply(std::string_view object_text);

// extract_first_json_object, then parse_config_reply.
ProjectConfigDto read_config_output(std::string_view output);

}  // namespace core::projects
