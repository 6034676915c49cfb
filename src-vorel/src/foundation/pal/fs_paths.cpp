/*
 * Works out the three per-user directories through one helper, which takes the variable to consult
 * and the folder to use under the home directory. The environment is read again on every call, so
 * later changes take effect.
 */
#include "foundation/pal/fs_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace app::pal {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppDirName = "lunaric";

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit, so 16384 is the starting size; the loop
  // below doubles it while the entry does not fit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir);
}

fs::path app_dir(const char* xdg_var, const char* under_home) {
  if (auto home = home_dir()) {
    const char* xdg = std::getenv(xdg_var);
    // A leading slash is the test for an absolute path, so empty and relative values fall through.
    if (xdg && xdg[0] == '/') return fs::path(xdg) / kAppDirName;
    return *home / under_home / kAppDirName;
  }
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / under_home / kAppDirName;
}

}  // namespace

fs::path LinuxFsPaths::config_dir() const { return app_dir("XDG_CONFIG_HOME", ".config"); }
fs::path LinuxFsPaths::cache_dir() const { return app_dir("XDG_CACHE_HOME", ".cache"); }
fs::path LinuxFsPaths::state_dir() const { return app_dir("XDG_STATE_HOME", ".local/state"); }

}  // namespace app::pal
