// What the update checks read from outside: the release host's latest-release
// record and the product CLI's answer to `vm update --check --output json`.
//
//   GithubRelease r = read_github_release(body);       // json::Error
//   VmCheckResponse v = read_vm_check_response(text);  // json::Error
//
// Both read one JSON value (white space around it only) and ignore members
// they do not know; a member they read given twice fails ("duplicate field
// `tag_name`").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json/reader.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::updates {

// The latest release of the product CLI: only its tag is read.
struct GithubRelease {
  std::string tag_name;  // required, a string
};

// The product CLI's VM check. Every member may be missing: the texts and the
// time are then absent, update_available false. null counts as absent for
// the texts and the time, and is an error for update_available.
struct VmCheckResponse {
  std::optional<std::string> remote;     // the newest image on offer
  std::optional<std::string> channel;    // read, not used
  std::optional<std::string> installed;  // the image in use
  std::optional<time::UtcTime> released_at;
  bool update_available = false;
};

// "missing field `tag_name`", "invalid type: ..., expected struct GithubRelease", a syntax error...
GithubRelease read_github_release(std::string_view text);

// "invalid type: sequence, expected struct VmCheckResponse", "duplicate field `remote`", ...
VmCheckResponse read_vm_check_response(std::string_view text);

}  // namespace core::updates

namespace core::json {

template <>
struct Reader<updates::GithubRelease> {
  static updates::GithubRelease read(const nlohmann::json& v);
};

template <>
struct Reader<updates::VmCheckResponse> {
  static updates::VmCheckResponse read(const nlohmann::json& v);
};

}  // namespace core::json
