/*
 * Connects the project catalogue and its watcher to the pages. The list, import and remove
 * commands share one path: settings are read or changed on the blocking pool, the resulting root
 * and external list go to the watcher, and the catalogue's snapshot is then turned into a view
 * that is both emitted and answered. The same view function serves the forwarder, so pushed and
 * answered lists have one shape. At start-up, install builds the catalogue first, since the
 * forwarder, the watcher and the managed state hold on to it.
 */
#include "projects/projects/projects.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/bridges/bridges.hpp"
#include "core/foundation/base/error.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/projects_root.hpp"
#include "core/projects/projects/watcher.hpp"
#include "core/services/settings/settings_file.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "projects/projects/file_watch.hpp"
#include "projects/projects/files.hpp"
#include "projects/projects/views.hpp"
#include "foundation/services/services.hpp"

namespace app::projects {

namespace fs = std::filesystem;
namespace cp = core::projects;
using nlohmann::ordered_json;

namespace {

fs::path config_dir() { return pal::FsPaths().config_dir(); }

// Only loads what is stored; creating a missing default root is left to watch_projects_root.
core::rt::Task<cp::ResolvedSettings> stored_paths() {
  auto load = [] { return cp::load_projects_settings(config_dir()); };
  co_return co_await core::rt::spawn_blocking(load);
}

// The view of the current snapshot, emitted to the pages and answered.
ordered_json answer_with_view(const commands::Call& call, const ProjectsAppState& state) {
  auto view = projects_view(state.catalog->snapshot());
  bridges::emit_quietly(bridges::emitter_of(call.app), "projects-snapshot", view);
  return view;
}

bool holds_project_file(const fs::path& dir) {
  struct stat st;
  // stat follows links, so a link to a regular file counts as the project file, while a directory
  // called lunaric.yaml does not.
  return ::stat((dir / "lunaric.yaml").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `path` is `root` or below it, component by component.
bool at_or_below(const fs::path& path, const fs::path& root) {
  // Comparing components keeps siblings with a common prefix apart: for root /a/b, /a/b/c and /a/b
  // itself match, but /a/bc does not because "bc" differs from "b". A path shorter than the root
  // runs out first and gives false.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Steps that touch the disk, on the blocking pool: the checks, then the
// record in the settings file when the directory is new to the catalogue.
cp::ResolvedSettings import_on_disk(const std::string& given) {
  std::error_code ec;
  // Resolves links and dots, and fails for a path that does not exist. The result is what gets
  // compared and stored, so two spellings of one directory count as the same project.
  const fs::path dir = fs::canonical(given, ec);
  if (ec) throw commands::CommandError(fmt::format("Cannot resolve {}: {}", given, core::os_error_text(ec.value())));
  if (!fs::is_directory(dir, ec)) throw commands::CommandError(fmt::format("{} is not a directory", dir.string()));
  if (!holds_project_file(dir))
    throw commands::CommandError(fmt::format("{} is not an Lunaric project (no lunaric.yaml found)", dir.string()));

  cp::ResolvedSettings settings = cp::load_projects_settings(config_dir());
  bool known = false;
  // A root that cannot be resolved, for instance because it does not exist yet, leaves known
  // false, and the external list decides.
  if (auto root = fs::canonical(settings.root, ec); !ec) known = at_or_below(dir, root);
  for (const auto& e : settings.externals) {
    if (known) break;
    std::error_code e_ec;
    // Entries may have been stored through a link, so the resolved form is tried when the plain
    // text differs. An entry that no longer resolves gives an empty path, which cannot equal dir.
    known = e == dir || fs::canonical(e, e_ec) == dir;
  }
  if (!known) {
    try {
      cp::add_external_to_settings(config_dir(), dir);
    } catch (const core::settings::SettingsError& e) {
      throw commands::CommandError(fmt::format("Failed to record imported project: {}", e.what()));
    }
    // The settings were loaded before the file was changed, so the new entry is added here too;
    // otherwise the watcher would be given a list without it.
    settings.externals.push_back(dir);
  }
  return settings;
}

cp::ResolvedSettings remove_on_disk(const std::string& given) {
  bool removed = false;
  try {
    // The text is passed on without being resolved here, so a directory that has since vanished is
    // not rejected before the list has been searched.
    removed = cp::remove_external_from_settings(config_dir(), given);
  } catch (const core::settings::SettingsError& e) {
    throw commands::CommandError(fmt::format("Failed to remove project from list: {}", e.what()));
  }
  if (!removed)
    throw commands::CommandError("Could not remove the project from the list: no matching entry was found.");
  // Read again after the change, so the watcher gets the list without the removed entry.
  return cp::load_projects_settings(config_dir());
}

}  // namespace

core::rt::Task<ordered_json> list_projects(commands::Call call) {
  auto state = call.state<ProjectsAppState>("state");
  auto paths = co_await stored_paths();
  // Awaited before the snapshot is taken; the view would otherwise be built before the watcher had
  // received the stored paths.
  co_await state->watcher->set_paths(std::move(paths.root), std::move(paths.externals));
  co_return answer_with_view(call, *state);
}

core::rt::Task<ordered_json> import_external_project(commands::Call call) {
  auto state = call.state<ProjectsAppState>("state");
  auto given = call.args.required<std::string>("path");
  auto job = [given] { return import_on_disk(given); };
  auto paths = co_await core::rt::spawn_blocking(job);
  // Reached only when the import succeeded: an exception from the job ends the command before the
  // watcher is touched or an event is sent.
  co_await state->watcher->set_paths(std::move(paths.root), std::move(paths.externals));
  co_return answer_with_view(call, *state);
}

core::rt::Task<ordered_json> remove_external_project(commands::Call call) {
  auto state = call.state<ProjectsAppState>("state");
  auto given = call.args.required<std::string>("path");
  auto job = [given] { return remove_on_disk(given); };
  auto paths = co_await core::rt::spawn_blocking(job);
  co_await state->watcher->set_paths(std::move(paths.root), std::move(paths.externals));
  co_return answer_with_view(call, *state);
}

void forward_snapshots(bridges::Emit emit, std::shared_ptr<cp::ProjectsCatalog> catalog) {
  bridges::forward_latest<cp::ProjectsSnapshot>(std::move(emit), "projects-snapshot", catalog->subscribe(),
                                                projects_view);
}

core::rt::Task<void> rearm_watcher(std::shared_ptr<ProjectsAppState> state) {
  auto paths = co_await stored_paths();
  co_await state->watcher->set_paths(std::move(paths.root), std::move(paths.externals));
}

core::rt::Task<void> watch_projects_root(std::shared_ptr<cp::ProjectsWatcher> watcher) {
  // The same settings as stored_paths, except that this call may create the default root, which
  // then exists by the time the watcher receives it.
  auto resolve = [] { return cp::resolve_settings_creating_default_root(config_dir()); };
  auto paths = co_await core::rt::spawn_blocking(resolve);
  co_await watcher->set_paths(std::move(paths.root), std::move(paths.externals));
}

namespace {
// The names are what callers send. The table also lists the handlers for project files and for
// file watching, so a new command of this area needs an entry here to be reachable.
constexpr commands::Command kCommands[] = {
    {.name = "list_projects", .task = list_projects},
    {.name = "import_external_project", .task = import_external_project},
    {.name = "remove_external_project", .task = remove_external_project},
    {.name = "list_project_files", .task = list_project_files},
    {.name = "read_project_file", .task = read_project_file},
    {.name = "write_project_file", .task = write_project_file},
    {.name = "open_in_finder", .task = open_in_finder},
    {.name = "open_in_vscode", .task = open_in_vscode},
    {.name = "start_watching_file", .task = start_watching_file},
    {.name = "stop_watching_file", .task = stop_watching_file},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

void install(Services& s) {
  s.projects = cp::ProjectsCatalog::create(s.cli);
  // Subscribed before the start-up scan is spawned, so the pages hear of that scan's result.
  forward_snapshots(s.emit, s.projects);
  s.projects_watcher = cp::ProjectsWatcher::create(s.projects);
  core::rt::spawn(s.projects_watcher->run_debounce_loop());
  core::rt::spawn(watch_projects_root(s.projects_watcher));
  s.app.manage(std::make_shared<ProjectsAppState>(ProjectsAppState{s.projects, s.projects_watcher}));
  // The callback holds its own shared pointer, which keeps the watcher alive until it has been
  // closed.
  s.at_exit("projects watcher", [watcher = s.projects_watcher] { watcher->close(); });
  install_file_watch(s);
}

}  // namespace app::projects
