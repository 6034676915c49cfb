// The pages' form of the project list: `ProjectsView` (the reply of the
// list commands and the payload of "projects-snapshot") and one
// `ProjectView` per project, keys in the order the pages read them.
//
//   {"projects":[ProjectView...],"is_loading":false,"last_error":null}
//   {"name","directory","distro_label","distro_release","distro_channel",
//    "default_target","supported_targets_kind","supported_targets",
//    "runtimes","signing_runtimes","provision_profiles","is_external",
//    "has_state"[,"connect_org"][,"connect_project"]}
//
// The optional texts are null when absent, except the two cloud-link keys,
// which are left out.
#pragma once

#include <nlohmann/json.hpp>

#include "core/projects/projects/project.hpp"

namespace app::projects {

nlohmann::ordered_json project_view(const core::projects::Project& project);
nlohmann::ordered_json projects_view(const core::projects::ProjectsSnapshot& snapshot);

}  // namespace app::projects
