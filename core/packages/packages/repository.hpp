// Where the distribution's package repository is and how its files are
// named: the base URL (the user's choice or the built-in one) and the URL of
// the target index of one release and channel.
//
//   auto base = packages::repo_base_url(config_dir);
//   auto url = packages::targets_json_url(base, "scarthgap", "stable");
//     // "https://repo.lunaric.dev/scarthgap/stable/targets.json"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/settings/settings_file.hpp"

namespace core::packages {

// The distribution's package repository when nothing else is chosen.
inline constexpr std::string_view kDefaultRepoBaseUrl = "https://repo.lunaric.dev";

// The variable (of the environment and of the persisted CLI overrides) that
// chooses the repository.
inline constexpr const char* kRepoUrlVariable = "LUNARIC_REPO_URL";

// The first of: `process_env` (this process's LUNARIC_REPO_URL, when set and
// UTF-8; used as it is, even empty), the persisted override of that name,
// kDefaultRepoBaseUrl.
std::string choose_repo_base_url(std::optional<std::string_view> process_env, const settings::EnvMap& persisted);

// choose_repo_base_url with this process's environment and the overrides
// stored in `config_dir`'s vm_settings.json. Never fails.
std::string repo_base_url(const std::filesystem::path& config_dir);

// `segment` as one path segment of a URL: every byte but the unreserved
// characters (letters, digits, "-", ".", "_", "~") percent-encoded in upper
// case, and the dot segments "." and ".." written "%2E" and "%2E%2E", so
// nothing in it can add a segment, a query or a fragment or climb the path.
std::string encode_path_segment(std::string_view segment);

// "{base}/{release}/{channel}/targets.json": `base` as given (a trailing
// slash kept), `release` and `channel` each encoded as one segment.
std::string targets_json_url(std::string_view base, std::string_view release, std::string_view channel);

// The target names of a targets.json body: its object's keys in ascending
// byte order, each once (a name given twice is one target). Throws
// core::json::Error for a body that is not one JSON object.
std::vector<std::string> target_names(std::string_view body);

}  // namespace core::packages
