// The VM's size and hibernation delay, kept by the CLI found as the locator
// finds it.
#include <string_view>

#include "core/foundation/rt/async_mutex.hpp"
#include "core/services/settings/runtime_config.hpp"
#include "core/services/settings/settings_file.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "projects/projects/cli_locator.hpp"
#include "services/settings/bounds.hpp"
#include "services/settings/commands.hpp"

namespace app::settings {

namespace fs = std::filesystem;

namespace {

// One `vm config set` at a time: the CLI rewrites one file for every key, so
// two at once (two sliders moved together) could each leave out the other's
// value.
core::rt::AsyncMutex& config_writes() {
  static core::rt::AsyncMutex lock;
  return lock;
}

core::rt::Task<void> write_config(std::string key, std::uint32_t value) {
  auto turn = co_await config_writes().lock();
  auto binary = projects::locate_lunaric_binary();
  co_await core::settings::write_runtime_int(std::move(binary), std::move(key), value);
}

}  // namespace

core::rt::Task<void> store(std::string member, nlohmann::json value) {
  auto write = [member = std::move(member), value = std::move(value)] {
    core::settings::update_json_sidecar(pal::FsPaths().config_dir(), member, value);
  };
  co_await core::rt::spawn_blocking(write);
}

core::rt::Task<nlohmann::ordered_json> set_vm_cpus(commands::Call call) {
  const auto cpus = clamp_cpus(call.args.required<std::uint32_t>("cpus"));
  std::string key = "runtime.cpus", member = "cpus";
  co_await write_config(std::move(key), cpus);
  nlohmann::json value = cpus;
  co_await store(std::move(member), std::move(value));
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_vm_memory_mib(commands::Call call) {
  const auto mib = normalize_memory_mib(call.args.required<std::uint32_t>("memoryMib"));
  std::string key = "runtime.memory_mib", member = "memoryMiB";
  co_await write_config(std::move(key), mib);
  nlohmann::json value = mib;
  co_await store(std::move(member), std::move(value));
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_vm_hibernate_after_secs(commands::Call call) {
  const auto secs = call.args.required<std::uint32_t>("hibernateAfterSecs");
  std::string key = "idle.hibernate_after_secs";
  co_await write_config(std::move(key), secs);
  co_return nullptr;
}

core::rt::Task<nlohmann::ordered_json> set_vm_disk_size_gib(commands::Call call) {
  const auto gib = clamp_disk_gib(call.args.required<std::uint32_t>("diskSizeGib"));
  std::string member = "diskSizeGiB";
  nlohmann::json value = gib;
  co_await store(std::move(member), std::move(value));
  co_return nullptr;
}

}  // namespace app::settings
