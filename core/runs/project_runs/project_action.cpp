/*
 * Converts actions to and from their wire names by position in kProjectActionNames, which must
 * therefore keep the order of the enum, and finds a directory's label by walking its path
 * backwards.
 */
#include "core/runs/project_runs/project_action.hpp"

#include <vector>

#include "core/foundation/base/text.hpp"

namespace core::project_runs {

std::string_view wire_name(ProjectAction action) { return json::enum_name(action, kProjectActionNames); }

std::optional<ProjectAction> parse_action(std::string_view name) {
  for (std::size_t i = 0; i < kProjectActionNames.size(); ++i) {
    // The index found is the enum value, so "clean" at index 4 gives Clean.
    if (kProjectActionNames[i] == name) return static_cast<ProjectAction>(i);
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, ProjectAction action) { j = std::string(wire_name(action)); }

void to_json(nlohmann::ordered_json& j, ProjectAction action) { j = std::string(wire_name(action)); }

std::string directory_label(std::string_view directory) {
  // The last component that names something: empty components (doubled or
  // trailing separators) and "." are skipped; ".." names nothing.
  std::string_view last;
  std::size_t end = directory.size();
  while (end > 0) {
    // Searching from end - 1 steps over one separator per round: "/data//demo//" yields two empty
    // parts, then "demo".
    const std::size_t slash = directory.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = directory.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      last = part;
      break;
    }
    // Without a separator left, the first component has been looked at.
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  if (last.empty() || last == ".." || !text::is_utf8(last)) return std::string(directory);
  return std::string(last);
}

}  // namespace core::project_runs
