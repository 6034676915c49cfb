// The project a tool names, and the project as the agent reads it.
//
// find_project_by_name: the first catalogued project, in the snapshot's
// order, whose directory name equals the given text under ASCII case
// folding (only A-Z and a-z fold; every other byte must match, the lengths
// must be equal; nothing trimmed).
//
// project_entry: the object list_projects gives for one project, keys in
// ascending byte order:
//   {"default_target", "distro" (release/channel label or null),
//    "distro_channel", "distro_release", "has_state", "hostDirectory",
//    "is_external", "name", "provision_profiles", "runtimes" (names),
//    "saved_selection" {"profile", "runtime", "target"} (null when unset),
//    "supported_targets" {"kind": "all" | "unspecified"} or
//                        {"kind": "list", "values": [...]},
//    "vmDirectory" (host_to_vm_path of the directory)}
// It reads the project's .lunaric-desktop.json, so it blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::mcp {

std::optional<projects::Project> find_project_by_name(const projects::ProjectsCatalog& catalog, std::string_view name);

nlohmann::json project_entry(const projects::Project& project, std::string_view workspace_root);

// The project's saved selection (.lunaric-desktop.json), read on the blocking
// pool.
rt::Task<std::optional<projects::ProjectSelection>> read_saved_selection(std::filesystem::path directory);

}  // namespace core::mcp
