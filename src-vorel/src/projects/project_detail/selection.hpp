// The project view's pickers: the user's choice of target, runtime, profile
// and deploy address for one project (kept in its `.lunaric-desktop.json`,
// core/projects/projects/project_settings.hpp) and whether the project's install is
// still current for a target. The page sees the choice as the flat
// ProjectSelectionView; `directory` is used as the page gives it.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::project_detail {

// The largest lunaric.yaml read for the install guidance; a larger one
// counts as unreadable.
inline constexpr std::size_t kProjectYamlMax = std::size_t{16} << 20;

// ProjectSelectionView: the keys target, runtime, profile, last_used_at
// (RFC 3339 UTC with "Z"), deploy_ip, connect_org, connect_project,
// connect_cohort, in this order, each only when present.
nlohmann::ordered_json selection_view(const core::projects::ProjectSelection& selection);

// Command `get_project_settings` {directory}: the view of the stored
// selection; {} when there is no usable file. Never fails.
core::rt::Task<nlohmann::ordered_json> get_project_settings(commands::Call call);

// Command `save_project_settings` {directory, target?, runtime?, profile?,
// deployIp?}: stores each of the four (absent, null or "" removes it), stamps
// lastUsedAt with the current time and keeps the rest of the file; answers
// the view of the selection as written. A file that exists but cannot be
// used is left as it is. Fails with "write {directory}/.lunaric-desktop.json: {why}".
core::rt::Task<nlohmann::ordered_json> save_project_settings(commands::Call call);

// Command `get_install_guidance` {directory, target?}: {"status": ...} with
// "up-to-date", "install-required" or "unknown" (no target, no readable
// UTF-8 lunaric.yaml, or no "v1:" fingerprint recorded for the target).
// Never fails.
core::rt::Task<nlohmann::ordered_json> get_install_guidance(commands::Call call);

}  // namespace app::project_detail
