/*
 * Reads and writes a project's stored choices and compares its lunaric.yaml with the fingerprint
 * recorded at install. Each command takes its arguments in the coroutine and hands the file work
 * to a blocking job that owns copies of them. Both settings commands answer through
 * selection_view, so what is read and what was just saved have the same shape.
 */
#include "projects/project_detail/selection.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/projects/install_freshness/install_freshness.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace app::project_detail {

namespace cp = core::projects;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

void put(ordered_json& view, const char* key, const std::optional<std::string>& value) {
  if (value) view[key] = *value;
}

// The argument as stored: absent, null and "" all leave the key out.
std::optional<std::string> stored_text(const commands::Call& call, std::string_view key) {
  auto value = call.args.optional<std::string>(key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Values outside the listed ones also end as "unknown", since the fallback stands after the
// switch.
std::string_view status_text(core::install_freshness::InstallFreshness f) {
  using core::install_freshness::InstallFreshness;
  switch (f) {
    case InstallFreshness::UpToDate: return "up-to-date";
    case InstallFreshness::InstallRequired: return "install-required";
    case InstallFreshness::Unknown: break;
  }
  return "unknown";
}

// A missing settings file, a missing fingerprint table and a target not in it all leave `recorded`
// empty, and assess decides with no fingerprint. The target must match its key exactly. The texts
// returned are literals, so the view outlives the job's strings.
std::string_view install_status(const std::string& directory, const std::string& target) {
  auto yaml = core::file::read_file(fs::path(directory) / "lunaric.yaml", kProjectYamlMax);
  if (!yaml || !core::text::is_utf8(*yaml)) return "unknown";
  std::optional<std::string> recorded;
  if (auto selection = cp::project_settings::read(directory); selection && selection->install_fingerprints) {
    if (auto it = selection->install_fingerprints->find(target); it != selection->install_fingerprints->end())
      recorded = it->second;
  }
  // A view into `recorded`, which therefore has to live until assess returns.
  std::optional<std::string_view> stored;
  if (recorded) stored = *recorded;
  return status_text(core::install_freshness::assess(*yaml, stored));
}

}  // namespace

ordered_json selection_view(const cp::ProjectSelection& s) {
  // Starts as an object, so a selection with nothing set gives {} and not null.
  ordered_json view = ordered_json::object();
  put(view, "target", s.target);
  put(view, "runtime", s.runtime);
  put(view, "profile", s.profile);
  if (s.last_used_at) view["last_used_at"] = core::time::to_rfc3339(*s.last_used_at);
  put(view, "deploy_ip", s.deploy_ip);
  if (s.connect) {
    put(view, "connect_org", s.connect->org);
    put(view, "connect_project", s.connect->project);
    put(view, "connect_cohort", s.connect->cohort);
  }
  return view;
}

core::rt::Task<ordered_json> get_project_settings(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  // A file that is missing or cannot be used reads as nothing, and the empty selection put in its
  // place gives {}.
  auto job = [directory] { return selection_view(cp::project_settings::read(directory).value_or(cp::ProjectSelection{})); };
  co_return co_await core::rt::spawn_blocking(job);
}

core::rt::Task<ordered_json> save_project_settings(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  cp::ProjectSelection chosen;
  chosen.target = stored_text(call, "target");
  chosen.runtime = stored_text(call, "runtime");
  chosen.profile = stored_text(call, "profile");
  chosen.deploy_ip = stored_text(call, "deployIp");
  auto job = [directory, chosen = std::move(chosen)] {
    try {
      // The callback changes the selection held by the file, so fields it does not assign, such as
      // connect and the install fingerprints, are carried over. Assigning an empty optional is
      // what removes a key.
      const auto written = cp::project_settings::update(directory, [&](cp::ProjectSelection& s) {
        s.target = chosen.target;
        s.runtime = chosen.runtime;
        s.profile = chosen.profile;
        s.deploy_ip = chosen.deploy_ip;
        s.last_used_at = core::time::now();
      });
      return selection_view(written);
    } catch (const cp::ProjectSettingsError& e) {
      // The directory is shown as it was given: "/p/" yields "write /p//.lunaric-desktop.json:
      // ...".
      throw commands::CommandError(fmt::format("write {}/{}: {}", directory, cp::kProjectSettingsFile, e.what()));
    }
  };
  co_return co_await core::rt::spawn_blocking(std::move(job));
}

core::rt::Task<ordered_json> get_install_guidance(commands::Call call) {
  auto directory = call.args.required<std::string>("directory");
  auto target = call.args.optional<std::string>("target").value_or("");
  // An absent target and an empty one are treated alike and answered without touching the disk.
  if (target.empty()) co_return ordered_json{{"status", "unknown"}};
  auto job = [directory, target] { return ordered_json{{"status", install_status(directory, target)}}; };
  co_return co_await core::rt::spawn_blocking(job);
}

}  // namespace app::project_detail
