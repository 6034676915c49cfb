// The pages' project actions: create, delete, rename and duplicate a
// project, and read a project's `lunaric.yaml`, over the one ProjectActions
// (core/projects/projects/project_actions.hpp).
//
//   actions::install(services);   // ProjectActions over the CLI runner and the catalogue
//
// Paths and names are used as the page sends them (the page trims names).
// A failure reaches the page as the action's text (ActionError).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "projects/actions/app_state.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app {
class Services;
}

namespace app::actions {

// The argument `input` of create_project_cmd: an object {name, reference?,
// target?} (other keys ignored) or an array [name, reference, target].
struct CreateInput {
  std::string name;
  std::optional<std::string> reference;
  std::optional<std::string> target;
};

// Command `create_project_cmd` {input}: CreatedProject {directory, name}.
// Creates the configured projects root when missing and re-arms the watcher
// whenever the root is a directory afterwards, failed creation included.
// Fails with "no projects location configured" or the action's text.
core::rt::Task<nlohmann::ordered_json> create_project_cmd(commands::Call call);

// Command `delete_project_cmd` {directory}: null once the project is in the
// trash. The external list is not changed.
core::rt::Task<nlohmann::ordered_json> delete_project_cmd(commands::Call call);

// Command `rename_project_cmd` {directory, newName}: the new directory. The
// entries of the external list that denoted the project are replaced by the
// new directory's canonical path; fails with "renamed, but failed to update
// the project list: {}" when that cannot be written (the rename stays).
core::rt::Task<nlohmann::ordered_json> rename_project_cmd(commands::Call call);

// Command `duplicate_project_cmd` {directory, newName}: the copy's
// directory. The copy of an external project joins the external list;
// fails with "duplicated, but failed to update the project list: {}" when
// that cannot be written (the copy stays).
core::rt::Task<nlohmann::ordered_json> duplicate_project_cmd(commands::Call call);

// Command `read_project_yaml` {directory}: the text of directory/lunaric.yaml.
// Fails with "{path}: {reason}".
core::rt::Task<nlohmann::ordered_json> read_project_yaml(commands::Call call);

commands::CommandList commands();

// Builds the one ProjectActions over the CLI runner, the catalogue, the
// configuration directory and the desktop trash, and registers
// ProjectActionsAppState. Needs the projects area.
void install(Services& services);

}  // namespace app::actions
