// Paths and the product CLI: each value is checked, stored in
// vm_settings.json, then made live where the program holds a copy.
#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "services/cli/app_state.hpp"
#include "core/services/cli/cli_runner.hpp"
#include "core/services/settings/settings_file.hpp"
#include "core/vm/vm/supervisor.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "foundation/pal/terminal_launcher.hpp"
#include "projects/projects/app_state.hpp"
#include "projects/projects/cli_locator.hpp"
#include "projects/projects/projects.hpp"
#include "services/settings/commands.hpp"
#include "vm/vm/app_state.hpp"

namespace app::settings {

namespace fs = std::filesystem;
namespace cs = core::settings;

namespace {

// The argument as text; null and absent are nothing.
std::optional<std::string> text_arg(const commands::Call& call, std::string_view key) {
  return call.args.optional<std::string>(key);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A checked path on the blocking pool (it may look at the file system).
// (Arguments of a co_await are named variables: g++ 12 may destroy a
// temporary of a co_await expression twice.)
core::rt::Task<nlohmann::json> checked_path(std::optional<std::string> input) {
  auto check = [input = std::move(input)] { return cs::validate_path(view_of(input)); };
  co_return co_await core::rt::spawn_blocking(check);
}

}  // namespace

core::rt::Task<nlohmann::ordered_json> set_projects_location(commands::Call call) {
  auto value = co_await checked_path(text_arg(call, "path"));
  std::string member = "projectsLocation";
  co_await store(std::move(member), std::move(value));
  // The new root is watched and scanned before the answer.
  if (auto projects = call.app.try_state<projects::ProjectsAppState>())
    co_await projects::watch_projects_root(projects->watcher);
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_vm_dir_override(commands::Call call) {
  auto input = text_arg(call, "path");
  auto value = co_await checked_path(input);
  std::string member = "vmDirOverride";
  co_await store(std::move(member), value);
  if (auto vm = call.app.try_state<vm::VmAppState>()) {
    auto trimmed = cs::normalize_string(view_of(input));
    std::optional<fs::path> dir;
    if (trimmed) dir = *trimmed;
    co_await vm->supervisor->set_artifact_dir(std::move(dir));
  }
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_preferred_terminal(commands::Call call) {
  auto input = text_arg(call, "bundlePath");
  auto check = [input] { return cs::validate_terminal_bundle_path(view_of(input), pal::terminal_launcher::which_on_path); };
  auto value = co_await core::rt::spawn_blocking(check);
  std::string member = "preferredTerminalBundlePath";
  co_await store(std::move(member), std::move(value));
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_cli_env_override(commands::Call call) {
  auto runner = call.state<cli::CliAppState>("state")->runner;
  auto key = call.args.required<std::string>("key");
  auto value = text_arg(call, "value");
  bool known = false;
  for (const auto& row : cs::kCliOverrides) known = known || row.member == key;
  if (!known) throw commands::CommandError(fmt::format("unknown CLI override key: {}", key));
  auto normalized = cs::normalize_string(view_of(value));
  nlohmann::json stored_value = normalized ? nlohmann::json(*normalized) : nlohmann::json(nullptr);
  co_await store(key, std::move(stored_value));
  auto read = [] { return cs::persisted_cli_overrides(pal::FsPaths().config_dir()); };
  auto overrides = co_await core::rt::spawn_blocking(read);
  runner->set_default_env(std::move(overrides));
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_cli_binary_override(commands::Call call) {
  auto runner = call.state<cli::CliAppState>("state")->runner;
  auto input = text_arg(call, "path");
  // Every later CLI run uses this path: only a program file will do, so a
  // directory typed on the way to the file is refused, not stored.
  auto check = [input] {
    auto value = cs::validate_path(view_of(input));
    std::error_code ec;
    if (value.is_string() && !fs::is_regular_file(value.get<std::string>(), ec))
      throw commands::CommandError(fmt::format("not a regular file: {}", value.get<std::string>()));
    return value;
  };
  auto value = co_await core::rt::spawn_blocking(check);
  std::string member = "cliBinaryOverride";
  co_await store(std::move(member), value);
  if (value.is_string()) {
    runner->set_binary(value.get<std::string>());
  } else if (auto source = call.app.try_state<projects::CliSource>()) {
    runner->set_binary(source->path);  // the CLI chosen at launch
  }
  co_return nullptr;
}

}  // namespace app::settings
