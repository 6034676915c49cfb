// The settings view: everything the Settings pane shows, from one read. The
// VM's size as the product CLI holds it (the stored values as fallback), the
// /var image's size, the host's capacity, the sliders' limits, the stored
// paths and CLI overrides, and the tool server's address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/services/host_info/host_info.hpp"
#include "core/services/settings/settings_file.hpp"

namespace app::settings {

// What the product CLI reports for its three VM keys.
struct RuntimeValues {
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint32_t> memory_mib;
  std::optional<std::uint32_t> hibernate_after_secs;
};

// Where the view's paths point.
struct ViewPaths {
  std::filesystem::path config_dir;
  std::filesystem::path state_dir;
  std::filesystem::path home;
};

// The size in whole GiB, rounded up; nothing when the file cannot be
// examined (links followed).
std::optional<std::uint32_t> disk_size_gib_rounded_up(const std::filesystem::path& image);

// The view's JSON, snake_case keys in order, absent values as null.
// `stored` is nothing when vm_settings.json is unreadable.
nlohmann::ordered_json settings_view_json(const std::optional<core::settings::Persisted>& stored,
                                          const RuntimeValues& cli, std::optional<std::uint32_t> current_var_disk_gib,
                                          const core::host_info::HostInfo& host, const ViewPaths& paths,
                                          std::uint16_t mcp_port);

}  // namespace app::settings
