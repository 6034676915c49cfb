// The product CLI's area, first in the start-up order: the process's PATH
// (the login shell's), the CLI chosen at launch with its managed state
// `CliSource`, the one CliRunner of the application (managed as
// `CliAppState`), the home directory and the VM state directory under it.
// At exit, the CLI runs still live are ended.
#pragma once

namespace app {
class Services;
}

namespace app::cli {

// Main thread; blocks while the login shell is asked for its PATH and while
// the CLI is looked for.
void install(Services& services);

}  // namespace app::cli
