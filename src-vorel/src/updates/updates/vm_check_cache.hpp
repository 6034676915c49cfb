// The product CLI's own cache of its VM image check, "vm_update_check.json"
// in the product cache directory (pal::FsPaths::cache_dir). The CLI writes
// and reads it when it answers `vm update --check`; this program never reads
// it and only deletes it, so that the next check asks afresh.
//
//   bust_vm_update_check_cache();   // before a refresh the user asked for
#pragma once

#include <filesystem>

namespace app::updates {

inline constexpr const char* kVmUpdateCheckCacheName = "vm_update_check.json";

// Where the cache lies now: cache_dir / "vm_update_check.json".
std::filesystem::path vm_update_check_cache_path();

// Deletes the cache file at once. Every failure is ignored (no file, no
// directory, no permission); a directory of that name is left alone.
void bust_vm_update_check_cache();

}  // namespace app::updates
