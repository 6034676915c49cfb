// The product CLI's area, first in the start-up order: the process's PATH
// (the login shell's), the CLI chosen at launch with its managed state
// `CliSource`, the one CliRunner of the application (managed as
// `CliAppState`), the home directory and the VM state directory under it.
// At exit, the CLI runs still live are ended.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace app {
class Services;
}

namespace app::cli {

// How the process's environment is changed (::setenv's shape); for tests.
using SetEnv = int (*)(const char* name, const char* value, int overwrite);

// Sets PATH to `path` when there is one. A failure stops the start-up:
// throws core::Error "could not set PATH: {os error}".
void apply_login_path(const std::optional<std::string>& path, SetEnv set = ::setenv);

// Main thread; blocks while the login shell is asked for its PATH and while
// the CLI is looked for.
void install(Services& services);

}  // namespace app::cli
