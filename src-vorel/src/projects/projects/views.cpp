/*
 * Turns a project snapshot into the JSON the pages receive. projects_view() walks the snapshot and
 * calls project_view() for each project, which reduces the optional fields, the target variant and
 * the runtimes to plain JSON values. Both take const references and build new objects, so no state
 * is kept between calls.
 */
#include "projects/projects/views.hpp"

#include <optional>
#include <string>
#include <variant>

#include "core/foundation/base/text.hpp"

namespace app::projects {

using nlohmann::ordered_json;
namespace cp = core::projects;

namespace {

ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

struct TargetsForm {
  const char* kind;
  ordered_json list;
};

// "all" and "unspecified" both carry an empty array, so a reader must look at the kind first: an
// empty list alone doesn't tell the two apart.
TargetsForm targets_form(const cp::SupportedTargetsSpec& spec) {
  if (const auto* list = std::get_if<cp::SupportedTargetsSpec::List>(&spec.value)) return {"list", list->targets};
  if (std::holds_alternative<cp::SupportedTargetsSpec::All>(spec.value)) return {"all", ordered_json::array()};
  return {"unspecified", ordered_json::array()};
}

}  // namespace

ordered_json project_view(const cp::Project& p) {
  ordered_json v = ordered_json::object();
  v["name"] = p.name;
  // A path may hold bytes that aren't UTF-8, and dumping such a string as JSON throws by default,
  // hence the lossy conversion.
  v["directory"] = core::text::utf8_lossy(p.path.native());
  v["distro_label"] = p.distro ? text_or_null(p.distro->label()) : ordered_json(nullptr);
  v["distro_release"] = p.distro ? text_or_null(p.distro->release) : ordered_json(nullptr);
  v["distro_channel"] = p.distro ? text_or_null(p.distro->channel) : ordered_json(nullptr);
  v["default_target"] = text_or_null(p.default_target);
  auto targets = targets_form(p.supported_targets);
  v["supported_targets_kind"] = targets.kind;
  v["supported_targets"] = std::move(targets.list);
  ordered_json runtimes = ordered_json::array();
  // A subset of `runtimes` in the same order: with dev signed and prod unsigned, runtimes is [dev,
  // prod] and signing_runtimes is [dev].
  ordered_json signing = ordered_json::array();
  for (const auto& r : p.runtimes) {
    runtimes.push_back(r.name);
    if (r.signing_enabled) signing.push_back(r.name);
  }
  v["runtimes"] = std::move(runtimes);
  v["signing_runtimes"] = std::move(signing);
  v["provision_profiles"] = p.provision_profiles;
  v["is_external"] = p.is_external;
  v["has_state"] = p.has_state;
  // The two keys are independent: a link with an org but no project yields connect_org alone.
  if (p.connect && p.connect->org) v["connect_org"] = *p.connect->org;
  if (p.connect && p.connect->project) v["connect_project"] = *p.connect->project;
  return v;
}

ordered_json projects_view(const cp::ProjectsSnapshot& snapshot) {
  ordered_json list = ordered_json::array();
  for (const auto& p : snapshot.projects) list.push_back(project_view(p));
  ordered_json v = ordered_json::object();
  v["projects"] = std::move(list);
  v["is_loading"] = snapshot.is_loading;
  v["last_error"] = text_or_null(snapshot.last_error);
  return v;
}

}  // namespace app::projects
