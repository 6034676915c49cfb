// The target and provisioning-profile tools: list_targets (a project's
// targets, the distribution catalogue cached per release and channel),
// list_profiles (the product CLI's provisioning profiles for a target),
// set_provision_options (the accepted field values of one profile) and
// set_project_selection (the saved target, runtime and profile). The saved
// choices live in the project's .lunaric-desktop.json, changed only through
// project_settings::update on the blocking pool.
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/project_lookup.hpp"
#include "core/tools/mcp/repo_targets.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/projects/projects/project_settings.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::mcp {

namespace {

using models::LogCategory;
using models::LogLevel;
using projects::ProjectSelection;
using projects::SupportedTargetsSpec;

constexpr std::string_view kNoTarget = "no target supplied or persisted for project";

// The target of list_profiles and set_provision_options: the argument, else
// the saved one, else the project's default; an empty one counts as none
// (and does not fall through).
std::optional<std::string> resolve_target(const std::optional<std::string>& given, const projects::Project& project) {
  // Only an absent argument opens the search to the other sources; an empty text is already a
  // choice.
  std::optional<std::string> chosen = given;
  if (!chosen) {
    // Settings without a saved target leave chosen unset, so the project's default still gets its
    // turn.
    if (auto saved = projects::project_settings::read(project.path)) chosen = saved->target;
  }
  if (!chosen) chosen = project.default_target;
  // Tested once, after the search, so that an empty text from any source ends as none: a saved ""
  // with the default "rpi4" gives no target, not "rpi4".
  if (chosen && chosen->empty()) return std::nullopt;
  return chosen;
}

// The settings file is read from disk, so the work runs on the blocking pool. The job owns copies
// of both arguments and depends on nothing in the caller's frame.
rt::Task<std::optional<std::string>> resolve_target_async(std::optional<std::string> given, projects::Project project) {
  auto job = [given = std::move(given), project = std::move(project)]() { return resolve_target(given, project); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// The text names of the elements of a profile's `fields` (anything else
// there is skipped).
std::set<std::string> known_field_names(const Json& fields) {
  std::set<std::string> names;
  // A profile without `fields` arrives here as null and knows no names, which makes each option
  // given for it unknown.
  if (!fields.is_array()) return names;
  for (const auto& field : fields) {
    if (!field.is_object()) continue;
    const auto it = field.find("name");
    if (it != field.end() && it->is_string()) names.insert(it->get<std::string>());
  }
  return names;
}

// An option value as it is stored: booleans and numbers as their text; any
// other type is not stored.
std::optional<std::string> option_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  // The unsigned test must precede the integer one: nlohmann's is_number_integer also holds for
  // unsigned values, and reading one above the int64 maximum as int64 would change the number. A
  // parsed 42 is taken here, -7 on the next line.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return core::json::float_text(value.get<double>());
  // Null, arrays and objects end here; the caller then reports the option as unknown even when the
  // profile has a field of that name.
  return std::nullopt;
}

// None, or Some("...") with the value in debug quotes.
std::string option_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", core::json::debug_quoted(*value)) : std::string("None");
}

// A type of its own, so that callers can tell a failed write from a stored selection by the
// variant's alternative.
struct SettingsFailure {
  std::string message;
};

// project_settings::update of `directory` on the blocking pool; a failure as
// the tools' "write {dir}/.lunaric-desktop.json: {why}".
rt::Task<std::variant<ProjectSelection, SettingsFailure>> update_settings(
    std::filesystem::path directory, std::function<void(ProjectSelection&)> change) {
  // The job holds its own directory and change, since it runs on a pool thread.
  auto job = [directory, change = std::move(change)]() -> std::variant<ProjectSelection, SettingsFailure> {
    try {
      return projects::project_settings::update(directory, change);
    } catch (const std::exception& e) {
      // The exception becomes a value inside the job, and both writing tools answer its message as
      // an internal error.
      return SettingsFailure{fmt::format("write {}/{}: {}", text::utf8_lossy(directory.native()),
                                         projects::kProjectSettingsFile, e.what())};
    }
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

// Picks the list by the kind of supported_targets: an explicit list is used as written, the
// wildcard goes through the cache or the catalogue, and anything else starts empty. The project's
// default is then added if it is absent.
rt::Task<Json> tool_list_targets(McpDeps deps, Json args, Id id) {
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text("list_targets", "name"));
  const bool refresh = flag_arg(args, "refresh", false);
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));

  std::vector<std::string> targets;
  if (const auto* list = std::get_if<SupportedTargetsSpec::List>(&project->supported_targets.value)) {
    targets = list->targets;
  } else if (std::holds_alternative<SupportedTargetsSpec::All>(project->supported_targets.value)) {
    const auto& distro = project->distro;
    if (!distro || !distro->release || !distro->channel)
      co_return error(id, kInvalidParams, "supported_targets: '*' but distro release/channel missing");
    // Projects with the same release and channel share an entry: release R and channel C give
    // "R/C".
    const std::string key = fmt::format("{}/{}", *distro->release, *distro->channel);
    bool cached = false;
    // A refresh skips the lookup only; its result is still stored below for later calls.
    if (!refresh) {
      // The guard lives just for the lookup and is released before the fetch, so a slow catalogue
      // does not hold up calls for other keys. Two calls that miss at the same time each fetch,
      // and the later one to store wins.
      auto guard = co_await deps.targets_cache->lock.lock();
      if (auto it = deps.targets_cache->names.find(key); it != deps.targets_cache->names.end()) {
        targets = it->second;
        cached = true;
      }
    }
    if (!cached) {
      std::optional<std::string> failure;
      try {
        targets = co_await fetch_repo_targets(*distro->release, *distro->channel);
      } catch (const RepoTargetsError& e) {
        failure = e.what();
      }
      // Leaving before the store keeps the earlier entry after a failed refresh, so a later call
      // without refresh still gets the old names.
      if (failure) co_return error(id, kInternalError, std::move(*failure));
      auto guard = co_await deps.targets_cache->lock.lock();
      // A refresh has to replace an existing entry, which a plain insert would not do. The names
      // are stored before the default is added below, because that default belongs to one project
      // and the entry may serve several.
      deps.targets_cache->names.insert_or_assign(key, targets);
    }
  }

  if (project->default_target &&
      std::find(targets.begin(), targets.end(), *project->default_target) == targets.end())
    targets.push_back(*project->default_target);
  // Sorting comes after the default is appended, and repeats stay: [zeta, alpha, zeta] with the
  // default beta gives alpha, beta, zeta, zeta.
  std::sort(targets.begin(), targets.end());

  Json result = Json::object();
  result["name"] = project->name;
  result["default_target"] = text_or_null(project->default_target);
  result["targets"] = std::move(targets);
  co_return tool_result(id, result);
}

// Settles the target first, then asks the CLI for its profiles. A CLI that cannot be started is a
// tool error, while one that ran and failed is a normal answer with `available` false and the
// reason.
rt::Task<Json> tool_list_profiles(McpDeps deps, Json args, Id id) {
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text("list_profiles", "name"));
  auto given = text_arg(args, "target");
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));
  const auto target = co_await resolve_target_async(std::move(given), *project);
  // Without a target the CLI is not run at all.
  if (!target) co_return error(id, kInvalidParams, std::string(kNoTarget));

  std::filesystem::path cli = deps.cli->binary();
  const ProfileDiscovery found = co_await discover_provision_profiles(cli, project->path, *target);
  if (const auto* start = std::get_if<ProfilesStartFailure>(&found)) co_return error(id, kInternalError, start->text);

  Json result = Json::object();
  result["name"] = project->name;
  result["target"] = *target;
  if (const auto* failed = std::get_if<ProfilesCliFailure>(&found)) {
    result["available"] = false;
    result["profiles"] = Json::array();
    result["reason"] = failed->text;
    co_return tool_result(id, result);
  }
  // A reference into found, which therefore has to stay alive until the result is built.
  const Json& reply = std::get<ProfilesReply>(found).value;
  // The fallback stands in for a missing member or a reply that is not an object; a member that is
  // present is copied whatever its type. The reply [1] gives true, null and [], while
  // {"available":"maybe"} keeps "maybe".
  const auto member = [&reply](const char* key, Json fallback) {
    if (!reply.is_object()) return fallback;
    const auto it = reply.find(key);
    return it == reply.end() ? fallback : *it;
  };
  result["available"] = member("available", true);
  result["default"] = member("default", nullptr);
  result["profiles"] = member("profiles", Json::array());
  co_return tool_result(id, result);
}

// Checks the arguments, the project, the target and the discovered profile in that order, and
// writes only after all of them pass. Options the profile does not know do not fail the call; they
// are left out of the file and listed in the answer.
rt::Task<Json> tool_set_provision_options(McpDeps deps, Json args, Id id) {
  constexpr std::string_view kTool = "set_provision_options";
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text(kTool, "name"));
  const auto profile = text_arg(args, "profile");
  if (!profile) co_return error(id, kInvalidParams, requires_text(kTool, "profile"));
  // The pointer goes into args, which the coroutine holds by value, so it stays valid across the
  // awaits below. Testing contains first keeps operator[] from inserting a null member.
  const Json* options = args.is_object() && args.contains("options") ? &args["options"] : nullptr;
  if (options == nullptr || !options->is_object())
    co_return error(id, kInvalidParams, "set_provision_options requires `options` (object)");
  const auto target_arg = text_arg(args, "target");
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));
  const auto target = co_await resolve_target_async(target_arg, *project);
  if (!target) co_return error(id, kInvalidParams, std::string(kNoTarget));

  std::filesystem::path cli = deps.cli->binary();
  const ProfileDiscovery found = co_await discover_provision_profiles(cli, project->path, *target);
  if (const auto* start = std::get_if<ProfilesStartFailure>(&found)) co_return error(id, kInternalError, start->text);
  // An error here, unlike in list_profiles: without the discovered profiles there are no field
  // names to check the options against.
  if (const auto* failed = std::get_if<ProfilesCliFailure>(&found))
    co_return error(id, kInvalidParams,
                    fmt::format("provisioning profiles unavailable for '{}' target '{}' \u2014 run `install` first ({})",
                                *name, *target, failed->text));

  const Json& reply = std::get<ProfilesReply>(found).value;
  // Points into found, like reply, and is read again when the fields are looked up.
  const Json* chosen = nullptr;
  if (reply.is_object()) {
    if (const auto it = reply.find("profiles"); it != reply.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (!element.is_object()) continue;
        const auto n = element.find("name");
        // Names must match exactly, and the first match wins; elements that are not objects or
        // lack a text name are passed over.
        if (n != element.end() && n->is_string() && n->get_ref<const std::string&>() == *profile) {
          chosen = &element;
          break;
        }
      }
    }
  }
  if (chosen == nullptr)
    co_return error(id, kInvalidParams,
                    fmt::format("no provisioning profile named '{}' discovered for '{}' target '{}'", *profile, *name,
                                *target));

  const auto fields = chosen->find("fields");
  const std::set<std::string> known = known_field_names(fields == chosen->end() ? Json() : *fields);
  std::map<std::string, std::string> accepted;
  std::vector<std::string> unknown;
  for (const auto& [key, value] : options->items()) {  // ascending byte order
    auto converted = option_text(value);
    // Both tests must hold, so a known field with a null value lands among the unknown ones too.
    if (converted && known.contains(key)) {
      accepted.emplace(key, std::move(*converted));
    } else {
      unknown.push_back(key);
    }
  }

  // The change runs on the pool, so it captures copies; accepted is also needed afterwards for the
  // log and the answer.
  std::function<void(ProjectSelection&)> change = [accepted, profile = *profile, target_arg](ProjectSelection& s) {
    // Creates the outer map on first use. The assignment after it replaces this profile's whole
    // set of values, so fields left out of the call are dropped, while other profiles keep theirs.
    if (!s.provision_options) s.provision_options.emplace();
    (*s.provision_options)[profile] = accepted;
    s.profile = profile;
    // Only a target given as an argument is saved, not one that came from the project's default.
    // An empty argument does not get this far, since resolve_target turns it into none.
    if (target_arg) s.target = *target_arg;
    s.last_used_at = time::now();
  };
  auto updated = co_await update_settings(project->path, std::move(change));
  if (const auto* failed = std::get_if<SettingsFailure>(&updated)) co_return error(id, kInternalError, failed->message);
  const auto& stored = std::get<ProjectSelection>(updated);

  // Logged after the write succeeded, so refused and failed calls leave no event.
  deps.events->emit(LogCategory::Projects, LogLevel::Info,
                    fmt::format("mcp.set_provision_options {} profile={} applied={} unknown={}", project->name,
                                *profile, accepted.size(), unknown.size()));
  Json result = Json::object();
  result["project"] = project->name;
  // The saved target, not the one the CLI was asked about: with only the default "rpi4" in play,
  // the answer is null.
  result["target"] = text_or_null(stored.target);
  result["profile"] = *profile;
  result["applied"] = Json(accepted);
  // Both extra members are absent when every option was accepted.
  if (!unknown.empty()) {
    result["note"] = fmt::format(
        "{} unknown field(s) were not recognized by the discovered profile schema and were not persisted",
        unknown.size());
    result["unknownFields"] = unknown;
  }
  co_return tool_result(id, result);
}

// Changes the saved target, runtime and profile by what each argument says, without asking the CLI
// whether such names exist.
rt::Task<Json> tool_set_project_selection(McpDeps deps, Json args, Id id) {
  const auto name = text_arg(args, "name");
  if (!name) co_return error(id, kInvalidParams, requires_text("set_project_selection", "name"));
  const auto project = find_project_by_name(*deps.projects, *name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*name));
  const auto target = text_arg(args, "target");
  const auto runtime = text_arg(args, "runtime");
  const auto profile = text_arg(args, "profile");

  std::function<void(ProjectSelection&)> change = [target, runtime, profile](ProjectSelection& s) {
    // Three outcomes for each field: an absent argument keeps the stored text, an empty one
    // removes it, and any other replaces it.
    const auto apply = [](std::optional<std::string>& stored, const std::optional<std::string>& given) {
      if (!given) return;
      if (given->empty()) {
        stored.reset();
      } else {
        stored = *given;
      }
    };
    apply(s.target, target);
    apply(s.runtime, runtime);
    apply(s.profile, profile);
    // Renewed even when no field was given, so a call with just the name still updates the file.
    s.last_used_at = time::now();
  };
  auto updated = co_await update_settings(project->path, std::move(change));
  if (const auto* failed = std::get_if<SettingsFailure>(&updated)) co_return error(id, kInternalError, failed->message);
  // The log and the answer use the selection after the change, so fields the call left out show
  // their saved values.
  const auto& stored = std::get<ProjectSelection>(updated);

  deps.events->emit(LogCategory::Projects, LogLevel::Info,
                    fmt::format("mcp.set_project_selection {} {}/{}/{}", project->name, option_debug(stored.target),
                                option_debug(stored.runtime), option_debug(stored.profile)));
  Json result = Json::object();
  result["name"] = project->name;
  result["target"] = text_or_null(stored.target);
  result["runtime"] = text_or_null(stored.runtime);
  result["profile"] = text_or_null(stored.profile);
  co_return tool_result(id, result);
}

}  // namespace core::mcp
