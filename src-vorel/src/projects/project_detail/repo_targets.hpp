// The targets that the distribution's package repository offers for one
// release and channel: the keys of its targets.json
// (core/packages/packages/repository.hpp), fetched afresh on every call.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::project_detail {

// The time limit of one fetch, connecting and reading the body included.
inline constexpr core::rt::Duration kRepoTargetsTimeLimit = std::chrono::seconds(30);
// The largest targets.json read.
inline constexpr std::size_t kTargetsJsonMax = std::size_t{4} << 20;

// The names of a targets.json body: its object's keys, in ascending byte
// order, each once. Throws commands::CommandError "decode targets.json: {why}"
// for a body that is not one JSON object.
std::vector<std::string> targets_from_body(std::string_view body);

// GETs `url` by the package feed's rules (core/packages/package_repo/feed.hpp:
// https, or plain http to a loopback host; redirects checked) within `limit`
// and gives the targets of its body. Throws commands::CommandError:
//   "fetch {url}: {client's text}"        no response (connection, TLS, the time limit)
//   "HTTP {code} {reason} from {url}"     a status outside 200 to 299
//   "decode targets.json: {why}"          the body unreadable, over `body_max`, not a JSON object
core::rt::Task<std::vector<std::string>> fetch_repo_targets(std::string url,
                                                            core::rt::Duration limit = kRepoTargetsTimeLimit,
                                                            std::size_t body_max = kTargetsJsonMax);

// Command `list_repo_targets` {release, channel}: fetch_repo_targets of the
// chosen repository's targets.json for them.
core::rt::Task<nlohmann::ordered_json> list_repo_targets(commands::Call call);

}  // namespace app::project_detail
