#include "updates/updates/vm_check_cache.hpp"

#include <unistd.h>

#include "foundation/pal/fs_paths.hpp"

namespace app::updates {

std::filesystem::path vm_update_check_cache_path() { return pal::FsPaths().cache_dir() / kVmUpdateCheckCacheName; }

void bust_vm_update_check_cache() {
  // unlink, not remove: it never takes a directory with it.
  const auto path = vm_update_check_cache_path();
  (void)::unlink(path.c_str());
}

}  // namespace app::updates
