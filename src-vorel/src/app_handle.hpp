// What the application shell tells its modules about the running
// application: where its resource files are installed and which executable
// runs. Modules take it as `const AppHandle*`; nullptr means no application
// (a caller outside the shell).
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace app {

// The running program's executable (/proc/self/exe), or nothing when it
// cannot be determined.
inline std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

struct AppHandle {
  virtual ~AppHandle() = default;
  // The directory of the installed application's resources, when known.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The application's executable; where a development tree is looked for.
  virtual std::optional<std::filesystem::path> executable_path() const { return running_executable(); }
};

}  // namespace app
