/*
 * Finds a project in a catalog snapshot by name and turns a project into the JSON the tools
 * return. project_entry reads the saved selection directly and so blocks its thread; a coroutine
 * has to run it through spawn_blocking, as read_saved_selection does for the same read. The lookup
 * works on its own snapshot and touches no project files itself.
 */
#include "core/tools/mcp/project_lookup.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/foundation/base/text.hpp"
#include "core/tools/mcp/envelope.hpp"
#include "core/tools/mcp/project_files.hpp"
#include "core/projects/projects/project_settings.hpp"

namespace core::mcp {

using nlohmann::json;

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Bytes are compared as unsigned values, so those from 0x80 up stay as they are, while "A" (65)
  // becomes 97. The four-iterator std::equal also returns false when the lengths differ.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y)); });
}

json supported_targets_json(const projects::SupportedTargetsSpec& spec) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, projects::SupportedTargetsSpec::All>) {
          return json{{"kind", "all"}};
        } else if constexpr (std::is_same_v<T, projects::SupportedTargetsSpec::List>) {
          return json{{"kind", "list"}, {"values", v.targets}};
        } else {
          // The last branch takes every alternative other than All and List, so a new one added to
          // the variant would be reported as "unspecified" without a compile error.
          return json{{"kind", "unspecified"}};
        }
      },
      spec.value);
}

}  // namespace

std::optional<projects::Project> find_project_by_name(const projects::ProjectsCatalog& catalog, std::string_view name) {
  auto snapshot = catalog.snapshot();
  for (auto& project : snapshot.projects) {
    // The snapshot is local to this call, so the match can be moved out of it instead of copied.
    if (equal_ignoring_ascii_case(project.name, name)) return std::move(project);
  }
  return std::nullopt;
}

json project_entry(const projects::Project& project, std::string_view workspace_root) {
  // With no selection to read, a default one stands in, so "saved_selection" is still an object
  // with its three keys.
  const auto saved = projects::project_settings::read(project.path).value_or(projects::ProjectSelection{});
  json runtimes = json::array();
  for (const auto& runtime : project.runtimes) runtimes.push_back(runtime.name);
  json out = json::object();
  out["default_target"] = text_or_null(project.default_target);
  out["distro"] = project.distro ? text_or_null(project.distro->label()) : json(nullptr);
  out["distro_channel"] = project.distro ? text_or_null(project.distro->channel) : json(nullptr);
  out["distro_release"] = project.distro ? text_or_null(project.distro->release) : json(nullptr);
  out["has_state"] = project.has_state;
  // A Linux path may hold any bytes, but the JSON library throws when it serialises a string that
  // is not UTF-8.
  out["hostDirectory"] = text::utf8_lossy(project.path.native());
  out["is_external"] = project.is_external;
  out["name"] = project.name;
  out["provision_profiles"] = project.provision_profiles;
  out["runtimes"] = std::move(runtimes);
  out["saved_selection"] = json{{"profile", text_or_null(saved.profile)},
                                {"runtime", text_or_null(saved.runtime)},
                                {"target", text_or_null(saved.target)}};
  out["supported_targets"] = supported_targets_json(project.supported_targets);
  out["vmDirectory"] = host_to_vm_path(project.path, std::string(workspace_root));
  return out;
}

rt::Task<std::optional<projects::ProjectSelection>> read_saved_selection(std::filesystem::path directory) {
  // The job owns the path, so it does not depend on the caller's object while it waits for a pool
  // thread.
  auto job = [directory = std::move(directory)] { return projects::project_settings::read(directory); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace core::mcp
