/*
 * Picks per-user and executable paths from the environment and /proc without creating directories
 * or checking that they exist.
 */
#include "vorel/app/paths.hpp"

#include <cstdlib>
#include <system_error>

#include <glib.h>

namespace vorel {

std::filesystem::path app_data_dir(std::string_view identifier) {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value counts as unset, so "relative/dir" falls through to the HOME
  // branch.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  fs::path base = home && *home ? fs::path(home) : fs::path(g_get_home_dir());
  return base / ".local" / "share" / identifier;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace vorel
