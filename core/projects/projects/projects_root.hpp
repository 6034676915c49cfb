// The projects root and the imported external projects, as two members of
// `vm_settings.json` (settings/settings_file.hpp, the file's one writer):
// `projectsLocation` (text or null) and `externalProjects` (array of texts).
//
//   auto resolved = projects::resolve_settings_creating_default_root(config_dir);
//   co_await watcher->set_paths(resolved.root, resolved.externals);
//   projects::add_external_to_settings(config_dir, canonical_dir);   // SettingsError
//
// Reading is tolerant: a missing, unreadable or malformed file, or one whose
// members have the wrong types, gives the defaults (no location, so
// `Lunaric/Projects` below the home directory, and no external projects).
// Editing is strict: the settings writer refuses to overwrite a file it
// cannot read ("vm_settings.json is malformed; refusing to overwrite it: {}",
// "vm_settings.json is not a JSON object; refusing to overwrite it") and
// keeps every member it does not change. All functions block: call them on
// the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::projects {

// HOME when it is set and absolute, else "/".
std::filesystem::path dirs_like_home();

// `Lunaric/Projects` below dirs_like_home().
std::filesystem::path default_projects_root();

struct ProjectsSettings {
  std::optional<std::string> projects_location;
  std::vector<std::string> external_projects;

  // The file's two members, or the defaults on any problem.
  static ProjectsSettings load(const std::filesystem::path& config_dir);
  // `projectsLocation` when set and absolute, else the default root.
  std::filesystem::path projects_root() const;
};

struct ResolvedSettings {
  std::filesystem::path root;
  std::vector<std::filesystem::path> externals;  // as stored, in file order
};

// Creates nothing.
ResolvedSettings load_projects_settings(const std::filesystem::path& config_dir);

// The same, creating the default root (and its parent, one level each) when
// it is the root in use, HOME is an existing directory other than "/", and
// the file is absent or reads correctly. A failure to create is written on
// standard error as "[lunaric-desktop] projects root unavailable: {}"; the
// result is returned all the same.
ResolvedSettings resolve_settings_creating_default_root(const std::filesystem::path& config_dir);

// Nothing when `root` exists as a directory or could be made, else why not:
// "could not create {}: {}", "{} is a broken symlink", "{} exists but is not
// a directory". Creates `root`'s parent and `root`, nothing higher.
std::optional<std::string> create_projects_root(const std::filesystem::path& root);

// Whether an entry of `externalProjects` denotes `path`: equal text, or the
// same canonical path.
bool is_registered_external(const std::filesystem::path& config_dir, const std::filesystem::path& path);

// The entries that denote `path`, in file order.
std::vector<std::string> external_entries_for(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& path);

// Appends `entry` to `externalProjects` unless present (a value that is not
// an object, or a member that is not an array, starts afresh).
void add_external_to_value(nlohmann::json& value, const std::string& entry);
// Removes every string element equal to `entry`; true when any was.
bool remove_external_from_value(nlohmann::json& value, const std::string& entry);

// Adds the path's text through the settings writer (the file is written
// even when the entry was there). Throws settings::SettingsError.
void add_external_to_settings(const std::filesystem::path& config_dir, const std::filesystem::path& path);

// Removes every entry denoting `path` (its text, its canonical text, or an
// entry with the same canonical path); writes only when something was
// removed, and says whether it was. Throws settings::SettingsError.
bool remove_external_from_settings(const std::filesystem::path& config_dir, const std::filesystem::path& path);

}  // namespace core::projects
