// The host's capacity as the Settings view shows it: the logical processors
// this process may run on and the total memory. Measured afresh on every
// snapshot; nothing is cached and nothing fails: a source that cannot be read
// gives no value.
//
//   auto host = host_info::snapshot();
//   nlohmann::ordered_json j = host;  // {"logical_cpus": 8, "total_memory_mib": 15936}
//
// The pure parts (the /proc and cgroup file formats) are exposed for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::host_info {

struct HostInfo {
  std::optional<std::uint32_t> logical_cpus;
  std::optional<std::uint64_t> total_memory_mib;

  bool operator==(const HostInfo&) const = default;
};

// {"logical_cpus", "total_memory_mib"} in that order, null when absent.
void to_json(nlohmann::ordered_json& j, const HostInfo& info);

// logical_cpus(), and /proc/meminfo (read with a cap) through
// total_memory_mib_from_meminfo.
HostInfo snapshot();

// The first line of /proc/meminfo text that begins "MemTotal:" decides (lines
// end at "\n", a "\r" before it dropped): the rest of it trimmed, every
// trailing "kB" removed, trimmed again, read as an unsigned 64-bit decimal
// (one leading "+" allowed) in kB and divided by 1024, rounding down.
// Nothing when there is no such line or its number does not read.
std::optional<std::uint64_t> total_memory_mib_from_meminfo(std::string_view meminfo);

// The processors in this process's scheduling-affinity mask, lowered to the
// cgroup v2 CPU quota of its cgroup or of any ancestor where one is set.
// Nothing when the mask cannot be read.
std::optional<std::uint32_t> logical_cpus();

// The processors of a cgroup v2 `cpu.max` text ("QUOTA PERIOD"): the quota
// divided by the period, rounded up, at least 1. Nothing for "max" (no
// quota) or text that does not read.
std::optional<std::uint32_t> cpu_max_limit(std::string_view cpu_max);

// The cgroup v2 path of a /proc/self/cgroup text (the "0::PATH" line).
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

// Where the cgroup v2 hierarchy is mounted, from a /proc/self/mountinfo
// text: the first mount of type cgroup2, with the hierarchy's path at its
// root (mountinfo's fourth field, "/" unless a bind mount of a sub-tree).
struct Cgroup2Mount {
  std::string root;
  std::filesystem::path mount_point;
};
std::optional<Cgroup2Mount> cgroup2_mount(std::string_view mountinfo);

// The smallest cpu_max_limit of the cgroup at `cgroup_path` and its
// ancestors, as seen under `mount`; nothing when none sets a quota or the
// path lies outside the mount.
std::optional<std::uint32_t> cgroup_cpu_limit(const Cgroup2Mount& mount, std::string_view cgroup_path);

}  // namespace core::host_info
