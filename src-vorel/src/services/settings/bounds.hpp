// The limits of the VM's size: what the setters clamp to and what the
// Settings pane's sliders show. Fixed, whatever the host.
#pragma once

#include <cstdint>

namespace app::settings {

struct VmBounds {
  std::uint32_t cpu_min = 1;
  std::uint32_t cpu_max = 12;
  std::uint32_t memory_mib_min = 1024;
  std::uint32_t memory_mib_max = 32768;
  std::uint32_t memory_mib_step = 512;
  std::uint32_t disk_gib_min = 8;
  std::uint32_t disk_gib_max = 1024;
};

inline constexpr VmBounds kVmBounds{};

// 0 becomes 1, above 12 becomes 12.
std::uint32_t clamp_cpus(std::uint32_t cpus);
// The nearest multiple of 512 (halfway goes up), then 1024 to 32768.
std::uint32_t normalize_memory_mib(std::uint32_t mib);
// 8 to 1024.
std::uint32_t clamp_disk_gib(std::uint32_t gib);

}  // namespace app::settings
