/*
 * Implements the helpers for project values: the distribution label, the name taken from a path,
 * the state file check and the sort by name.
 */
#include "core/projects/projects/project.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"

namespace core::projects {

namespace fs = std::filesystem;

std::optional<std::string> Distro::label() const {
  // Presence decides, not content: an empty release with channel "stable" gives "/stable". With
  // neither present, the last return passes on the empty optional.
  if (release && channel) return fmt::format("{}/{}", *release, *channel);
  if (release) return release;
  return channel;
}

std::string project_name(const fs::path& path) {
  std::string_view text = path.native();
  std::string_view last;
  bool any = false;
  while (!text.empty()) {
    const auto slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    // "/work//demo/." splits into "", "work", "", "demo" and "."; skipping empty and "." parts
    // leaves "demo".
    if (part.empty() || part == ".") continue;
    last = part;
    any = true;
  }
  if (!any || last == ".." || !text::is_utf8(last)) return {};
  return std::string(last);
}

bool state_file_exists(const fs::path& directory) {
  struct stat st;
  return ::stat((directory / ".lunaric-state").c_str(), &st) == 0;
}

namespace {

// Full Unicode lower-casing of valid UTF-8 text.
std::string lower_cased(const std::string& name) { return text::to_lowercase(name); }

}  // namespace

void sort_by_name(std::vector<Project>& projects) {
  // Each name is lower-cased once and paired with its index, rather than again in every
  // comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) keys.emplace_back(lower_cased(projects[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return projects[a.second].name < projects[b.second].name;
  });
  std::vector<Project> sorted;
  sorted.reserve(projects.size());
  // Moved only after sorting, because the comparison still reads the original names.
  for (const auto& key : keys) sorted.push_back(std::move(projects[key.second]));
  projects = std::move(sorted);
}

}  // namespace core::projects
