// Managed state of the projects area: the one catalogue of projects and the
// watcher that keeps it current, registered once at start-up and looked up
// by the list commands and the project actions.
#pragma once

#include <memory>

namespace core::projects {
class ProjectsCatalog;
class ProjectsWatcher;
}  // namespace core::projects

namespace app::projects {

struct ProjectsAppState {
  std::shared_ptr<core::projects::ProjectsCatalog> catalog;
  std::shared_ptr<core::projects::ProjectsWatcher> watcher;
};

}  // namespace app::projects
