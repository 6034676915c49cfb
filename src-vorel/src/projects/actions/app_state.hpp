// Managed state of the project actions: the one ProjectActions, registered
// once at start-up and looked up by the action commands.
#pragma once

#include <memory>

namespace core::projects_actions {
class ProjectActions;
}

namespace app::actions {

struct ProjectActionsAppState {
  std::shared_ptr<core::projects_actions::ProjectActions> actions;
};

}  // namespace app::actions
