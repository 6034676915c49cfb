/*
 * Picks the directory for the state file by trying to create the data directory and falling back
 * to the configuration directory when that fails.
 */
#include "updates/onboarding/state_path.hpp"

#include <system_error>

#include "foundation/pal/fs_paths.hpp"

namespace app::onboarding {

namespace fs = std::filesystem;

namespace {
constexpr const char* kStateFile = "desktop_state.json";
}  // namespace

fs::path resolve_state_path(const fs::path& local_data_dir, const fs::path& config_dir) {
  if (!local_data_dir.empty()) {
    std::error_code ec;
    fs::create_directories(local_data_dir, ec);
    // Asks the file system, because create_directories also returns false for a directory that
    // already exists.
    if (fs::is_directory(local_data_dir, ec)) return local_data_dir / kStateFile;
  }
  std::error_code ignored;
  fs::create_directories(config_dir, ignored);
  return config_dir / kStateFile;
}

fs::path resolve_state_path(const vorel::App& app) {
  return resolve_state_path(app.data_dir(), pal::FsPaths().config_dir());
}

}  // namespace app::onboarding
