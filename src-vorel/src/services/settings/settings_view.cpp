/*
 * Gathers the pane's values from several sources and joins them into one JSON object.
 * get_settings_view does the slow reading: the settings file, three CLI queries, then the disk
 * image and the host. settings_view_json turns the results into JSON without asking the CLI or
 * examining the disk itself, so the rules for fallbacks and nulls sit in one place. A source that
 * gives nothing becomes null in its own field and does not fail the command.
 */
#include "services/settings/settings_view.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/foundation/base/text.hpp"
#include "core/services/settings/runtime_config.hpp"
#include "core/vm/vm/state_paths.hpp"
#include "tools/mcp/port.hpp"
#include "foundation/pal/fs_paths.hpp"
#include "projects/projects/cli_locator.hpp"
#include "services/settings/bounds.hpp"
#include "services/settings/commands.hpp"

namespace app::settings {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Keeps the key in the object with a null, so the reader can tell an unknown value from a missing
// field.
template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// A Linux path may hold any bytes, but JSON text must be UTF-8 and dump() throws on anything else,
// hence the lossy conversion. The result is for showing, not for opening the file.
ordered_json display(const fs::path& p) { return core::text::utf8_lossy(p.native()); }

ordered_json bounds_json() {
  const auto& b = kVmBounds;
  return {{"cpu_min", b.cpu_min},
          {"cpu_max", b.cpu_max},
          {"memory_mib_min", b.memory_mib_min},
          {"memory_mib_max", b.memory_mib_max},
          {"memory_mib_step", b.memory_mib_step},
          {"disk_gib_min", b.disk_gib_min},
          {"disk_gib_max", b.disk_gib_max}};
}

}  // namespace

std::optional<std::uint32_t> disk_size_gib_rounded_up(const fs::path& image) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) return std::nullopt;
  // st_size is the file's length, not the space it takes up, so a sparse image counts in full.
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
  // Adding 1 for a remainder avoids the overflow that adding kGib - 1 before the division could
  // cause. 8 GiB and one byte give 8 + 1 = 9.
  return static_cast<std::uint32_t>(bytes / kGib + (bytes % kGib ? 1 : 0));
}

ordered_json settings_view_json(const std::optional<core::settings::Persisted>& stored, const RuntimeValues& cli,
                                std::optional<std::uint32_t> current_var_disk_gib,
                                const core::host_info::HostInfo& host, const ViewPaths& paths,
                                std::uint16_t mcp_port) {
  const core::settings::Persisted none{};
  // An unreadable record is treated as an empty one, so the lines below need no second case. s is
  // a reference, so none has to live as long as it.
  const auto& s = stored ? *stored : none;

  ordered_json vm;
  // The test is whether the CLI gave a value, not what it is: a reported 0 would still win. Each
  // field falls back by itself, so one failed query leaves the other's answer in use.
  vm["memory_mib"] = or_null(cli.memory_mib ? cli.memory_mib : s.memory_mib);
  vm["cpus"] = or_null(cli.cpus ? cli.cpus : s.cpus);
  // There is no fallback here, for the setter gives the delay to the CLI and does not store it.
  vm["hibernate_after_secs"] = or_null(cli.hibernate_after_secs);
  vm["disk_size_gib"] = or_null(s.disk_size_gib);
  vm["current_var_disk_gib"] = or_null(current_var_disk_gib);
  vm["host"] = {{"logical_cpus", or_null(host.logical_cpus)}, {"total_memory_mib", or_null(host.total_memory_mib)}};
  vm["bounds"] = bounds_json();

  ordered_json path_view;
  path_view["projects_location"] = or_null(s.projects_location);
  path_view["vm_dir_override"] = or_null(s.vm_dir_override);
  path_view["external_projects_count"] = static_cast<std::uint32_t>(s.external_projects.size());
  path_view["preferred_terminal_bundle_path"] = or_null(s.preferred_terminal_bundle_path);
  path_view["settings_file"] = display(core::settings::settings_file_path(paths.config_dir));
  path_view["allow_list_file"] = display(paths.config_dir / "usb_allowlist.json");
  path_view["vm_state_root"] = display(core::vm::StatePaths::default_for_home(paths.home).root());
  path_view["events_log"] = display(paths.state_dir / "events.log");

  ordered_json overrides;
  overrides["repo_url"] = or_null(s.cli_repo_url);
  overrides["sdk_repo_url"] = or_null(s.cli_sdk_repo_url);
  overrides["distro_channel"] = or_null(s.cli_distro_channel);
  overrides["distro_release"] = or_null(s.cli_distro_release);
  overrides["vm_channel_url_base"] = or_null(s.cli_vm_channel_url_base);
  overrides["binary_override"] = or_null(s.cli_binary_override);

  ordered_json view;
  view["vm"] = std::move(vm);
  view["paths"] = std::move(path_view);
  view["cli_overrides"] = std::move(overrides);
  view["mcp"] = {{"url", fmt::format("http://127.0.0.1:{}/mcp", mcp_port)}, {"port", mcp_port}};
  return view;
}

core::rt::Task<ordered_json> get_settings_view(commands::Call) {
  // Without HOME the root directory stands in, so the paths built from it stay absolute.
  const char* home = std::getenv("HOME");
  pal::FsPaths fs_paths;
  ViewPaths paths{fs_paths.config_dir(), fs_paths.state_dir(), home ? home : "/"};

  auto read_stored = [dir = paths.config_dir] { return core::settings::read_persisted(dir); };
  auto stored = co_await core::rt::spawn_blocking(read_stored);

  // One after another: three start-ups of the CLI, each bounded in time.
  auto binary = projects::locate_lunaric_binary();
  RuntimeValues cli;
  // (Named arguments: g++ 12 may destroy a temporary of a co_await
  // expression twice.)
  std::string cpus_key = "runtime.cpus", memory_key = "runtime.memory_mib", idle_key = "idle.hibernate_after_secs";
  // binary is passed without std::move because all three reads need it; the keys are used once and
  // can be moved.
  cli.cpus = co_await core::settings::read_runtime_int(binary, std::move(cpus_key));
  cli.memory_mib = co_await core::settings::read_runtime_int(binary, std::move(memory_key));
  cli.hibernate_after_secs = co_await core::settings::read_runtime_int(binary, std::move(idle_key));

  // Examining the image and the host may block, so both run on a blocking thread. The image path
  // is worked out beforehand and carried in the capture.
  auto measure = [image = core::vm::StatePaths::default_for_home(paths.home).var_disk()] {
    return std::pair{disk_size_gib_rounded_up(image), core::host_info::snapshot()};
  };
  auto [disk, host] = co_await core::rt::spawn_blocking(measure);
  co_return settings_view_json(stored, cli, disk, host, paths, mcp::port_in_force());
}

}  // namespace app::settings
