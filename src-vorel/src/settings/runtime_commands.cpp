// The VM's size and hibernation delay.
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "cli/app_state.hpp"
#include "core/cli/cli_runner.hpp"
#include "core/rt/child.hpp"
#include "core/settings/runtime_config.hpp"
#include "core/settings/settings_file.hpp"
#include "pal/fs_paths.hpp"
#include "settings/bounds.hpp"
#include "settings/commands.hpp"

namespace app::settings {

namespace fs = std::filesystem;

namespace {

// Looked up before the arguments are read, so that a missing state shows
// whatever the arguments.
std::shared_ptr<core::cli::CliRunner> runner_of(const commands::Call& call) {
  // The handle is returned by value, so a command coroutine holds its own share of the runner
  // across its suspensions.
  return call.state<cli::CliAppState>("state")->runner;
}

}  // namespace

// Both parameters are taken by value: the coroutine frame must own them, since a reference to a
// caller's temporary could dangle once the task suspends.
core::rt::Task<void> store(std::string member, nlohmann::json value) {
  auto write = [member = std::move(member), value = std::move(value)] {
    core::settings::update_json_sidecar(pal::FsPaths().config_dir(), member, value);
  };
  // The file update is handed over as a blocking job, and the caller goes on only once it has
  // ended. A failure reaches the caller through this await.
  co_await core::rt::spawn_blocking(write);
}

// Turns the runner's configured binary into a program that can be started. An empty name, a name
// not found, something other than a regular file, or a file without execute permission all give
// nullopt. The setters pass that nullopt on to `write_runtime_int` rather than stopping here.
std::optional<fs::path> config_cli_binary(const core::cli::CliRunner& runner) {
  const fs::path binary = runner.binary();
  if (binary.empty()) return std::nullopt;
  // `getenv` gives null when PATH is unset, and a string must not be built from null, hence the
  // empty fallback below.
  const char* path = std::getenv("PATH");
  // A name with "/" comes back as it is: it must name a program too.
  auto found = core::rt::find_on_path(binary, path ? path : "", std::nullopt);
  std::error_code ec;
  // The `error_code` overload keeps a failed stat from throwing; it then counts as not a regular
  // file. The file type needs its own test because a searchable directory also passes `access`
  // with X_OK.
  if (!found || !fs::is_regular_file(*found, ec) || ::access(found->c_str(), X_OK) != 0) return std::nullopt;
  return found;
}

// The clamped number, not the raw argument, goes to both places, so the runtime configuration and
// the sidecar agree. The runtime write comes first: if it throws, the sidecar keeps its old value.
core::rt::Task<nlohmann::ordered_json> set_vm_cpus(commands::Call call) {
  auto runner = runner_of(call);
  const auto cpus = clamp_cpus(call.args.required<std::uint32_t>("cpus"));
  auto binary = config_cli_binary(*runner);
  std::string key = "runtime.cpus", member = "cpus";
  co_await core::settings::write_runtime_int(std::move(binary), std::move(key), cpus);
  nlohmann::json value = cpus;
  co_await store(std::move(member), std::move(value));
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_vm_memory_mib(commands::Call call) {
  auto runner = runner_of(call);
  const auto mib = normalize_memory_mib(call.args.required<std::uint32_t>("memoryMib"));
  auto binary = config_cli_binary(*runner);
  // The same setting has three spellings: "memoryMib" in the call, "runtime.memory_mib" in the
  // runtime configuration and "memoryMiB" in the sidecar. They are separate keys and cannot be
  // swapped for one another.
  std::string key = "runtime.memory_mib", member = "memoryMiB";
  co_await core::settings::write_runtime_int(std::move(binary), std::move(key), mib);
  nlohmann::json value = mib;
  co_await store(std::move(member), std::move(value));
  co_return nullptr;
}

// Unlike the CPU and memory setters, this one passes the number on unclamped, zero included, and
// keeps no copy in the sidecar.
core::rt::Task<nlohmann::ordered_json> set_vm_hibernate_after_secs(commands::Call call) {
  auto runner = runner_of(call);
  const auto secs = call.args.required<std::uint32_t>("hibernateAfterSecs");
  auto binary = config_cli_binary(*runner);
  std::string key = "idle.hibernate_after_secs";
  co_await core::settings::write_runtime_int(std::move(binary), std::move(key), secs);
  co_return nullptr;
}

// The disk size goes to the sidecar alone. No runner is looked up and no runtime key is written,
// so this command does not depend on the "state" entry.
core::rt::Task<nlohmann::ordered_json> set_vm_disk_size_gib(commands::Call call) {
  const auto gib = clamp_disk_gib(call.args.required<std::uint32_t>("diskSizeGib"));
  std::string member = "diskSizeGiB";
  nlohmann::json value = gib;
  co_await store(std::move(member), std::move(value));
  co_return nullptr;
}

}  // namespace app::settings
