// The projects the desktop knows: one `Project` per directory that holds the
// product's project file `lunaric.yaml`, carrying what the product CLI
// reports of its configuration (config_reply.hpp) and two facts found on
// disk, and the published list of them, `ProjectsSnapshot`. Plain values
// with deep copies; none has a JSON form of its own (the pages get their own
// flattened view).
//
//   Distro{"2024.1", "stable"}.label();          // "2024.1/stable"
//   projects::project_name("/work/demo");        // "demo"
//   projects::sort_by_name(snapshot.projects);   // Alpha, alpha, beta
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace core::projects {

// The configuration's distribution. A value counts as present whenever it is
// there, the empty text included.
struct Distro {
  std::optional<std::string> release = {};
  std::optional<std::string> channel = {};

  // "{release}/{channel}", the one that is present, or nothing.
  std::optional<std::string> label() const;

  bool operator==(const Distro&) const = default;
};

struct Runtime {
  std::string name = {};
  std::optional<std::string> target = {};
  std::optional<std::string> target_board = {};
  std::optional<std::string> version = {};
  bool signing_enabled = false;

  bool operator==(const Runtime&) const = default;
};

// Which targets a project can be built for.
struct SupportedTargetsSpec {
  // Every target the distribution offers (the configuration said "*").
  struct All {
    bool operator==(const All&) const = default;
  };
  // An explicit list of target names, in the order given; may be empty.
  struct List {
    std::vector<std::string> targets = {};
    bool operator==(const List&) const = default;
  };
  // The configuration gave nothing.
  struct Unspecified {
    bool operator==(const Unspecified&) const = default;
  };

  std::variant<All, List, Unspecified> value = Unspecified{};

  bool operator==(const SupportedTargetsSpec&) const = default;
};

// The cloud link as the project's configuration states it (the desktop's
// own link lives in the per-project settings file).
struct ConnectMirror {
  std::optional<std::string> org = {};
  std::optional<std::string> project = {};

  bool operator==(const ConnectMirror&) const = default;
};

struct Project {
  // For a directory under the projects root: the root joined with the
  // entry's name as listed; for an external project: its canonical form.
  std::filesystem::path path = {};
  // Always project_name(path), never taken from the configuration.
  std::string name = {};
  std::optional<Distro> distro = {};
  std::optional<std::string> default_target = {};
  SupportedTargetsSpec supported_targets = {};
  std::vector<Runtime> runtimes = {};                // in the order of the reply
  std::vector<std::string> provision_profiles = {};  // in the order of the reply
  bool has_state = false;                            // state_file_exists() when the entry was made
  bool is_external = false;                          // from the external-projects list
  std::optional<ConnectMirror> connect = {};

  bool operator==(const Project&) const = default;
};

// The catalogue's published state. The initial one is empty, not loading,
// without an error.
struct ProjectsSnapshot {
  std::vector<Project> projects = {};  // sorted with sort_by_name
  bool is_loading = false;
  std::optional<std::string> last_error = {};

  bool operator==(const ProjectsSnapshot&) const = default;
};

// The last component of `path` when it is valid UTF-8, else the empty text.
// Separators repeated or at the end and "." components do not count; a path
// ending in ".." or made only of "/" or "." has no last component.
std::string project_name(const std::filesystem::path& path);

// True when the metadata of `directory`/.lunaric-state can be read,
// following links, whatever kind of entry it is (a directory too); any
// error (missing, a dangling link, no permission) gives false.
bool state_file_exists(const std::filesystem::path& directory);

// Stable sort by `name` lower-cased (full Unicode lower-casing), ties broken
// by the names' bytes (unsigned): equal names keep their order.
void sort_by_name(std::vector<Project>& projects);

}  // namespace core::projects
