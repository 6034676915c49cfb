/*
 * Runs the page's project actions and keeps the settings and the watcher in step with them. Each
 * command reads its state and arguments first, awaits the shared ProjectActions for the real work,
 * and hands its own settings and file access to spawn_blocking. Create re-arms the watcher when
 * the root is a directory afterwards; rename and duplicate do so after changing the external list.
 * That list is updated after the action on disk has succeeded, and a failure there does not undo
 * the action. install must find the CLI runner and the catalogue already set in Services.
 */
#include "projects/actions/actions.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/reader.hpp"
#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/project_actions.hpp"
#include "core/projects/projects/project_files.hpp"
#include "core/projects/projects/projects_root.hpp"
#include "core/services/settings/settings_file.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "foundation/pal/trash.hpp"
#include "projects/projects/projects.hpp"
#include "foundation/services/services.hpp"

namespace core::json {

// The object form through the member names; the array form by position,
// all three elements required, as serde reads a struct from a sequence.
template <>
struct Reader<app::actions::CreateInput> {
  // In the array form nulls still count as elements: ["p", null, null] is a name alone, while
  // ["p"] is refused with "invalid length 1". In the object form reference and target may be
  // absent or null.
  static app::actions::CreateInput read(const nlohmann::json& v) {
    constexpr const char* kExpected = "struct CreateInput";
    if (v.is_array()) {
      if (v.size() < 3) throw Error(fmt::format("invalid length {}, expected {} with 3 elements", v.size(), kExpected));
      if (v.size() > 3) throw Error(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
      return {core::json::read<std::string>(v[0]), core::json::read<std::optional<std::string>>(v[1]),
              core::json::read<std::optional<std::string>>(v[2])};
    }
    if (!v.is_object()) throw invalid_type(v, kExpected);
    ObjectReader r(v, kExpected);
    return {r.required<std::string>("name"), r.required<std::optional<std::string>>("reference"),
            r.required<std::optional<std::string>>("target")};
  }
};

}  // namespace core::json

namespace app::actions {

namespace fs = std::filesystem;
namespace cp = core::projects;
namespace pa = core::projects_actions;
using nlohmann::ordered_json;

namespace {

std::string text_of(const fs::path& p) { return core::text::utf8_lossy(p.native()); }

// The page may send an empty text for a field left blank; "" becomes not given, so no option with
// an empty value reaches the CLI.
std::optional<std::string> given(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// stat follows symbolic links, so a link to a directory counts. Any failure, such as a missing
// path, gives false.
bool is_directory_followed(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces the external list's `entries` by `renamed` (its canonical text),
// keeping every other member and entry.
void rekey_external_entries(const fs::path& config_dir, const std::vector<std::string>& entries,
                            const fs::path& renamed) {
  // Taken after the rename, when the new path exists and can be resolved.
  const std::string entry = text_of(cp::canonical_form(renamed));
  // Removal and addition happen in one update of the file. Several spellings of the old path, for
  // example one through a link, all give way to the one new entry.
  core::settings::update_json_sidecar_with(config_dir, [&](nlohmann::json& object) {
    for (const auto& old : entries) cp::remove_external_from_value(object, old);
    cp::add_external_to_value(object, entry);
  });
}

}  // namespace

core::rt::Task<ordered_json> create_project_cmd(commands::Call call) {
  auto state = call.state<ProjectActionsAppState>("state");
  auto projects_state = call.state<projects::ProjectsAppState>("projects_state");
  auto input = call.args.required<CreateInput>("input");
  // The directory is captured by value, as the closure does not run on this coroutine's stack.
  auto load = [dir = state->actions->config_dir()] { return cp::load_projects_settings(dir); };
  auto settings = co_await core::rt::spawn_blocking(load);
  if (settings.root.empty()) throw commands::CommandError("no projects location configured");

  pa::CreateOptions options{.name = std::move(input.name),
                            .root = settings.root,
                            .reference = given(std::move(input.reference)),
                            .target = given(std::move(input.target)),
                            .externals = std::move(settings.externals)};
  std::optional<pa::CreatedProject> created;
  // The exception is kept because co_await is not allowed inside a catch handler, and the watcher
  // has to be dealt with before the command fails.
  std::exception_ptr failure;
  try {
    created = co_await state->actions->create_project(std::move(options));
  } catch (...) {
    failure = std::current_exception();
  }
  // A root made by this creation is watched from now on, even when the CLI
  // then failed.
  auto root_is_directory = [root = settings.root] { return is_directory_followed(root); };
  // Asked of the disk instead of inferred from the outcome: the root can exist after a failure and
  // can be missing after one that came early.
  if (co_await core::rt::spawn_blocking(root_is_directory)) co_await projects::rearm_watcher(projects_state);
  if (failure) std::rethrow_exception(failure);
  // created holds a value here, since any exception has been rethrown on the line above.
  co_return ordered_json(*created);
}

core::rt::Task<ordered_json> delete_project_cmd(commands::Call call) {
  auto state = call.state<ProjectActionsAppState>("state");
  fs::path directory = call.args.required<std::string>("directory");
  co_await state->actions->delete_project(std::move(directory));
  co_return ordered_json(nullptr);
}

core::rt::Task<ordered_json> rename_project_cmd(commands::Call call) {
  auto state = call.state<ProjectActionsAppState>("state");
  auto projects_state = call.state<projects::ProjectsAppState>("projects_state");
  fs::path directory = call.args.required<std::string>("directory");
  auto new_name = call.args.required<std::string>("newName");
  const fs::path config_dir = state->actions->config_dir();

  // Collected while the directory still exists, so canonical forms compare.
  auto collect = [config_dir, directory] { return cp::external_entries_for(config_dir, directory); };
  const std::vector<std::string> entries = co_await core::rt::spawn_blocking(collect);
  // directory is passed as a copy and the result is the path that the page gets back, not made
  // canonical: renaming "/a/./b" to "c" answers "/a/./c".
  fs::path renamed = co_await state->actions->rename_project(directory, std::move(new_name));

  // An empty list means that the project is not registered as external, so neither the settings
  // file nor the watcher is touched.
  if (!entries.empty()) {
    // Returns the error's text instead of throwing, so that the command can say that the rename
    // itself took place.
    auto rekey = [config_dir, entries, renamed]() -> std::optional<std::string> {
      try {
        rekey_external_entries(config_dir, entries, renamed);
        return std::nullopt;
      } catch (const std::exception& e) {
        return e.what();
      }
    };
    if (auto failure = co_await core::rt::spawn_blocking(rekey))
      throw commands::CommandError(fmt::format("renamed, but failed to update the project list: {}", *failure));
    // Comes after the list is written, because the watcher is to pick up the new entry.
    co_await projects::rearm_watcher(projects_state);
  }
  co_return ordered_json(text_of(renamed));
}

core::rt::Task<ordered_json> duplicate_project_cmd(commands::Call call) {
  auto state = call.state<ProjectActionsAppState>("state");
  auto projects_state = call.state<projects::ProjectsAppState>("projects_state");
  fs::path directory = call.args.required<std::string>("directory");
  auto new_name = call.args.required<std::string>("newName");
  const fs::path config_dir = state->actions->config_dir();

  fs::path copy = co_await state->actions->duplicate_project(directory, std::move(new_name));

  // Carries two answers out of the blocking step: whether the source is external, which decides on
  // re-arming, and why adding the copy failed.
  struct Recorded {
    bool external = false;
    std::optional<std::string> failure;
  };
  auto record = [config_dir, directory, copy] {
    Recorded r;
    // The source still exists after a duplication, so unlike in a rename this can be asked
    // afterwards.
    r.external = cp::is_registered_external(config_dir, directory);
    if (!r.external) return r;
    try {
      // The list gets the canonical path, while the page is answered with the path as the action
      // returned it.
      cp::add_external_to_settings(config_dir, cp::canonical_form(copy));
    } catch (const std::exception& e) {
      r.failure = e.what();
    }
    return r;
  };
  const Recorded recorded = co_await core::rt::spawn_blocking(record);
  if (recorded.failure)
    throw commands::CommandError(fmt::format("duplicated, but failed to update the project list: {}", *recorded.failure));
  if (recorded.external) co_await projects::rearm_watcher(projects_state);
  co_return ordered_json(text_of(copy));
}

core::rt::Task<ordered_json> read_project_yaml(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  auto read = [file = fs::path(directory) / "lunaric.yaml"] { return cp::read_text_file(file.string()); };
  co_return ordered_json(co_await core::rt::spawn_blocking(read));
}

namespace {
constexpr commands::Command kCommands[] = {
    {.name = "create_project_cmd", .task = create_project_cmd},
    {.name = "delete_project_cmd", .task = delete_project_cmd},
    {.name = "rename_project_cmd", .task = rename_project_cmd},
    {.name = "duplicate_project_cmd", .task = duplicate_project_cmd},
    {.name = "read_project_yaml", .task = read_project_yaml},
};
}  // namespace

commands::CommandList commands() { return kCommands; }

void install(Services& s) {
  // The trash is passed in as a callback, so ProjectActions itself does not depend on the desktop
  // layer.
  auto actions = pa::ProjectActions::create(s.cli, s.projects, pal::FsPaths().config_dir(),
                                            [](const fs::path& path) { pal::move_to_trash(path); });
  s.app.manage(std::make_shared<ProjectActionsAppState>(ProjectActionsAppState{std::move(actions)}));
}

}  // namespace app::actions
