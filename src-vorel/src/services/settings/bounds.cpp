/*
 * Brings requested VM sizes into the ranges of kVmBounds instead of refusing them.
 */
#include "services/settings/bounds.hpp"

#include <algorithm>

namespace app::settings {

std::uint32_t clamp_cpus(std::uint32_t cpus) { return std::clamp(cpus, kVmBounds.cpu_min, kVmBounds.cpu_max); }

std::uint32_t normalize_memory_mib(std::uint32_t mib) {
  const std::uint64_t step = kVmBounds.memory_mib_step;
  // 1280 gives (1280 + 256) / 512 = 3, so 1536; 1279 gives 2, so 1024.
  const std::uint64_t rounded = (std::uint64_t{mib} + step / 2) / step * step;  // 64 bits: no overflow near 2^32
  return static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(rounded, kVmBounds.memory_mib_min, kVmBounds.memory_mib_max));
}

std::uint32_t clamp_disk_gib(std::uint32_t gib) {
  return std::clamp(gib, kVmBounds.disk_gib_min, kVmBounds.disk_gib_max);
}

}  // namespace app::settings
