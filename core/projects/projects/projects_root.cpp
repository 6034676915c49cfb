/*
 * Works out where projects live and which external ones are registered, from the settings stored
 * under a configuration directory. Loading falls back to defaults when nothing can be read; a
 * separate path also creates the default root, under strict conditions. Changes to the external
 * list run as callbacks inside the settings writer, on the JSON it passes in. Lookups compare
 * paths as text and then in canonical form, so a stored entry is also found through a link.
 */
#include "core/projects/projects/projects_root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"
#include "core/projects/projects/watcher.hpp"
#include "core/services/settings/settings_file.hpp"

namespace core::projects {

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) { return text::utf8_lossy(p.native()); }

// Resolves links and dot components; the path must exist, so a deleted or unmounted one gives
// nothing and can be matched only as text.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

ProjectsSettings from_persisted(const settings::Persisted& stored) {
  return ProjectsSettings{stored.projects_location, stored.external_projects};
}

ResolvedSettings resolved_from(const ProjectsSettings& s) {
  ResolvedSettings r;
  r.root = s.projects_root();
  for (const auto& e : s.external_projects) r.externals.emplace_back(e);
  return r;
}

// stat follows links, so a link to a directory counts.
bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One level: `dir` made with mode 0777 (before the umask), or already a
// directory.
std::optional<std::string> make_one(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return std::nullopt;
  // Saved at once, as the calls below may overwrite errno.
  const int err = errno;
  if (err != EEXIST) return fmt::format("could not create {}: {}", dir.string(), os_error_text(err));
  if (is_dir(dir)) return std::nullopt;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fmt::format("{} is a broken symlink", dir.string());
  return fmt::format("{} exists but is not a directory", dir.string());
}

// The entries of the stored list that denote `path`.
std::vector<std::string> matching_entries(const std::vector<std::string>& entries, const fs::path& path) {
  const std::string text = text_of(path);
  const auto canon = canonical_or_none(path);
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Cheapest test first: equal text, then the canonical text, then the entry's own canonical
    // path. If /link leads to /data/p, an entry /data/p matches /link at the second step, with no
    // disk lookup for the entry.
    bool match = e == text;
    if (!match && canon) {
      match = e == text_of(*canon);
      if (!match)
        if (auto ec = canonical_or_none(e)) match = *ec == *canon;
    }
    if (match) out.push_back(e);
  }
  return out;
}

// Thrown from inside the writer's change to leave the file untouched.
struct NothingRemoved {};

}  // namespace

fs::path dirs_like_home() {
  const char* home = std::getenv("HOME");
  if (home && fs::path(home).is_absolute()) return home;
  return "/";
}

fs::path default_projects_root() { return dirs_like_home() / "Lunaric" / "Projects"; }

ProjectsSettings ProjectsSettings::load(const fs::path& config_dir) {
  if (auto stored = settings::read_persisted(config_dir)) return from_persisted(*stored);
  return {};
}

// A relative stored location such as work/projects is ignored in favour of the default, since it
// would depend on the current directory.
fs::path ProjectsSettings::projects_root() const {
  if (projects_location && fs::path(*projects_location).is_absolute()) return *projects_location;
  return default_projects_root();
}

ResolvedSettings load_projects_settings(const fs::path& config_dir) {
  return resolved_from(ProjectsSettings::load(config_dir));
}

// Makes at most two levels, so the grandparent must already exist. Returns nothing on success and
// the reason on failure.
std::optional<std::string> create_projects_root(const fs::path& root) {
  if (auto failure = make_one(root.parent_path())) return failure;
  return make_one(root);
}

ResolvedSettings resolve_settings_creating_default_root(const fs::path& config_dir) {
  ProjectsSettings s;
  // Stays false when a settings file is there but cannot be read, as it might name another root
  // than the default.
  bool may_create = false;
  std::error_code ec;
  const auto file = settings::settings_file_path(config_dir);
  const auto st = fs::symlink_status(file, ec);
  if (st.type() == fs::file_type::not_found) {
    may_create = true;  // no file at all, not even a dangling link
  } else if (auto stored = settings::read_persisted(config_dir)) {
    s = from_persisted(*stored);
    may_create = true;
  }
  ResolvedSettings r = resolved_from(s);

  const char* home_env = std::getenv("HOME");
  if (!may_create || !home_env) return r;
  const fs::path home(home_env);
  // Loading tolerates a missing HOME by falling back to /, but nothing is created on that basis:
  // HOME must name an existing directory other than /.
  if (!home.is_absolute() || !is_dir(home) || comparable_path(home) == "/") return r;
  const fs::path default_root = home / "Lunaric" / "Projects";
  // Only the default root is created; a configured one that is missing is left alone.
  if (comparable_path(r.root) != comparable_path(default_root)) return r;
  if (auto failure = create_projects_root(default_root)) log("lunaric-desktop", "projects root unavailable: {}", *failure);
  return r;
}

bool is_registered_external(const fs::path& config_dir, const fs::path& path) {
  const auto entries = ProjectsSettings::load(config_dir).external_projects;
  const std::string text = text_of(path);
  const auto canon = canonical_or_none(path);
  for (const auto& e : entries) {
    if (e == text) return true;
    if (canon)
      if (auto ec = canonical_or_none(e); ec && *ec == *canon) return true;
  }
  return false;
}

std::vector<std::string> external_entries_for(const fs::path& config_dir, const fs::path& path) {
  return matching_entries(ProjectsSettings::load(config_dir).external_projects, path);
}

// A value or list of the wrong type is replaced by an empty object or array. Looking up a missing
// key inserts null, which the array check then turns into an empty list.
void add_external_to_value(nlohmann::json& value, const std::string& entry) {
  if (!value.is_object()) value = nlohmann::json::object();
  auto& list = value["externalProjects"];
  if (!list.is_array()) list = nlohmann::json::array();
  for (const auto& e : list)
    if (e.is_string() && e.get_ref<const std::string&>() == entry) return;
  list.push_back(entry);
}

bool remove_external_from_value(nlohmann::json& value, const std::string& entry) {
  if (!value.is_object() || !value.contains("externalProjects")) return false;
  auto& list = value["externalProjects"];
  if (!list.is_array()) return false;
  const auto before = list.size();
  nlohmann::json kept = nlohmann::json::array();
  for (auto& e : list)
    if (!(e.is_string() && e.get_ref<const std::string&>() == entry)) kept.push_back(std::move(e));
  // The loop has moved the kept elements out, so the list must be assigned back even if nothing
  // matched.
  list = std::move(kept);
  return list.size() != before;
}

void add_external_to_settings(const fs::path& config_dir, const fs::path& path) {
  const std::string entry = text_of(path);
  settings::update_json_sidecar_with(config_dir, [&](nlohmann::json& object) { add_external_to_value(object, entry); });
}

// If the path cannot be resolved, only entries with the same text go. Otherwise entries with its
// canonical text, or that resolve to the same place, go too.
bool remove_external_from_settings(const fs::path& config_dir, const fs::path& path) {
  const std::string text = text_of(path);
  const auto canon = canonical_or_none(path);
  try {
    settings::update_json_sidecar_with(config_dir, [&](nlohmann::json& object) {
      bool removed = remove_external_from_value(object, text);
      if (canon) {
        const std::string canon_text = text_of(*canon);
        // The call stands left of || so that it runs even if the first pass already removed
        // something.
        if (canon_text != text) removed = remove_external_from_value(object, canon_text) || removed;
        auto& list = object["externalProjects"];
        if (list.is_array()) {
          nlohmann::json kept = nlohmann::json::array();
          for (auto& e : list) {
            if (e.is_string())
              if (auto ec = canonical_or_none(e.get<std::string>()); ec && *ec == *canon) {
                removed = true;
                continue;
              }
            kept.push_back(std::move(e));
          }
          list = std::move(kept);
        } else if (list.is_null()) {
          object.erase("externalProjects");  // not made by the lookup above
        }
      }
      if (!removed) throw NothingRemoved{};
    });
  } catch (const NothingRemoved&) {
    return false;
  }
  return true;
}

}  // namespace core::projects
