// add_package_to_extension: one package into the `packages:` block of a
// locally defined extension of a project's lunaric.yaml, after checking the
// name against the package feed of the project's target. The feed lookup is
// the package explorer's (package_repo::list_target_packages over the
// process-wide feed and its caches) and the edit is the pages' own
// (extension_edit::add_package_to_extension, with its name and version
// checks, its per-file serialisation and its whole-file replacement).
#include "core/tools/mcp/package_tool.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/packages/extension_edit/extension_edit.hpp"
#include "core/tools/mcp/handlers.hpp"
#include "core/tools/mcp/project_lookup.hpp"
#include "core/packages/package_repo/listing.hpp"
#include "core/projects/projects/project_settings.hpp"

namespace core::mcp {

namespace fs = std::filesystem;
using models::LogCategory;
using models::LogLevel;

// Sorts the distinct names into two groups, prefix matches and other matches, orders each group by
// length and then fills the answer from the first group before the second.
std::vector<std::string> suggest_package_names(const std::vector<package_repo::FeedPackage>& rows,
                                               std::string_view query) {
  const std::string needle = package_repo::sort_key(query);
  // The set and both groups hold views into the names of rows, so rows must stay unchanged until
  // the names are copied into out.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> prefix;
  std::vector<std::string_view> substring;
  for (const auto& row : rows) {
    if (!seen.insert(row.name).second) continue;
    const std::string lower = package_repo::sort_key(row.name);
    // Testing the prefix first keeps a name out of the second group. An empty needle is a prefix
    // of every name, so then the second group stays empty.
    if (lower.starts_with(needle)) {
      prefix.push_back(row.name);
    } else if (lower.find(needle) != std::string::npos) {
      substring.push_back(row.name);
    }
  }
  const auto shorter = [](std::string_view a, std::string_view b) { return a.size() < b.size(); };
  // The stable sort is what keeps names of equal length in feed order.
  std::stable_sort(prefix.begin(), prefix.end(), shorter);
  std::stable_sort(substring.begin(), substring.end(), shorter);

  std::vector<std::string> out;
  for (const auto* group : {&prefix, &substring})
    for (const auto name : *group) {
      // The limit spans both groups: with nine prefix matches the ninth is dropped and no
      // substring match is reached.
      if (out.size() == kMaxSuggestions) return out;
      out.emplace_back(name);
    }
  return out;
}

namespace {

constexpr std::string_view kTool = "add_package_to_extension";

// A text argument with at least one character that is not white space,
// as sent.
std::optional<std::string> non_blank_arg(const Json& args, std::string_view key) {
  // The trimmed text serves only the blank test. " 7.0" is returned with its space, while "  "
  // becomes nothing, as if the key had not been sent.
  auto value = text_arg(args, key);
  if (value && text::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::string missing_distro_text(std::string_view field) {
  return fmt::format(
      "project has no `distro.{}` — set it in lunaric.yaml or pass `skip_validation: true` to bypass feed lookup",
      field);
}

}  // namespace

// Runs in stages that each end the call on failure: arguments, project, distro fields, target,
// feed lookup, and last the edit. Nothing is written before the edit, so an earlier refusal leaves
// the project's file as it was. The parameters are taken by value, which keeps them alive in the
// coroutine frame across the awaits.
rt::Task<Json> tool_add_package_to_extension(McpDeps deps, Json args, Id id) {
  const auto project_name = text_arg(args, "project");
  if (!project_name) co_return error(id, kInvalidParams, requires_text(kTool, "project"));
  const auto extension = text_arg(args, "extension");
  if (!extension) co_return error(id, kInvalidParams, requires_text(kTool, "extension"));
  const auto package = text_arg(args, "package");
  if (!package) co_return error(id, kInvalidParams, requires_text(kTool, "package"));
  const auto version = non_blank_arg(args, "version");
  const auto target_arg = non_blank_arg(args, "target");
  // Only JSON true skips the feed check; the string "true" counts as not sent and leaves the check
  // on.
  const bool skip_validation = flag_arg(args, "skip_validation", false);

  const auto project = find_project_by_name(*deps.projects, *project_name);
  if (!project) co_return error(id, kInvalidParams, no_project_text(*project_name));

  if (!skip_validation) {
    const auto& distro = project->distro;
    // A missing distro block, a missing release and an empty release get the same answer. The
    // later dereferences of distro, release and channel rely on these two checks.
    if (!distro || !distro->release || distro->release->empty())
      co_return error(id, kInvalidParams, missing_distro_text("release"));
    if (!distro->channel || distro->channel->empty())
      co_return error(id, kInvalidParams, missing_distro_text("channel"));
    const std::string release = *distro->release;
    const std::string channel = *distro->channel;

    // The first target found wins: the argument, then the saved selection, then the project's
    // default. A saved target that is empty counts as none, so the default still gets its turn.
    std::optional<std::string> target = target_arg;
    if (!target) {
      auto read = read_saved_selection(project->path);
      const auto settings = co_await std::move(read);
      if (settings && settings->target && !settings->target->empty()) target = settings->target;
    }
    if (!target) target = project->default_target;
    if (!target)
      co_return error(id, kInvalidParams,
                      "no target to validate against — pass `target` or set a default in the project's settings");

    std::vector<package_repo::FeedPackage> rows;
    // The message is copied out of the exception because e ends with its handler, while the reply
    // is built after it.
    std::optional<std::string> failure;
    try {
      auto lookup = package_repo::list_target_packages(package_repo::shared_feed(), release, channel, *target);
      rows = co_await std::move(lookup);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure)
      co_return error(id, kInternalError,
                      fmt::format("feed lookup failed for {}/{}/{}: {}. Pass `skip_validation: true` to bypass.",
                                  release, channel, *target, *failure));

    // The comparison is exact, case included: "Curl" is refused although the feed lists "curl",
    // which then comes back as a suggestion.
    const bool listed =
        std::any_of(rows.begin(), rows.end(), [&](const package_repo::FeedPackage& row) { return row.name == *package; });
    if (!listed) {
      Json refusal = Json::object();
      // This refusal is a tool result with ok set to false, not a JSON-RPC error, so the caller
      // can read the code and the suggestions as fields.
      refusal["code"] = "package_not_in_feed";
      refusal["message"] = fmt::format(
          "Package `{}` not found in feed for target `{}` ({}/{}). Did you mean one of these?", *package, *target,
          release, channel);
      refusal["ok"] = false;
      refusal["query"] = *package;
      refusal["suggestions"] = suggest_package_names(rows, *package);
      refusal["target"] = *target;
      co_return tool_result(id, refusal);
    }
  }

  extension_edit::AddPackageResult added;
  // Exceptions of the edit are answered as invalid parameters, whereas a failed feed lookup above
  // is answered as an internal error.
  std::optional<std::string> failure;
  try {
    auto edit = extension_edit::add_package_to_extension(project->path, *extension, *package, version);
    added = co_await std::move(edit);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return error(id, kInvalidParams, fmt::format("{}: {}", kTool, *failure));

  // Reached only when the edit did not throw. A package that was already present is logged as
  // well, and the name logged is the project's own, not the caller's spelling.
  deps.events->emit(LogCategory::Projects, LogLevel::Info,
                    fmt::format("mcp.add_package_to_extension {} → {}.packages.{} ({})", project->name, *extension,
                                *package, added.added ? "added" : "already present"));

  const std::string host_path = text::utf8_lossy(extension_edit::config_path(project->path).native());
  Json result = Json::object();
  result["host_path"] = host_path;
  result["ok"] = true;
  if (added.added) {
    result["added"] = true;
    result["inserted_lines"] = Json{{"end", added.end_line}, {"start", added.start_line}};
    result["validated_package"] = *package;
    // The edit was handed the optional itself, so this "*" has to agree with what the edit writes
    // when no version is given.
    result["version"] = version.value_or("*");
  } else {
    result["added"] = false;
    result["code"] = "already_in_extension";
    result["message"] = fmt::format("`{}` is already in `{}.packages`", *package, *extension);
  }
  co_return tool_result(id, result);
}

}  // namespace core::mcp
