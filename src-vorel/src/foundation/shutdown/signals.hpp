// The signal road out of the program: SIGINT, SIGTERM, SIGHUP and SIGTSTP
// run the application's clean-up and end the process with 128 plus the
// signal's number (130, 143, 129, 148). SIGTSTP ends the program rather than
// suspending it. A second signal during the clean-up is not handled again.
#pragma once

#include <functional>

#include "core/foundation/rt/runtime.hpp"

namespace app::shutdown {

// 128 plus the signal's number.
int exit_status_for(int signal);

// Starts the watcher on the runtime. `cleanup` runs once, on the runtime,
// when the first of the four signals arrives; the process then ends at once
// with the signal's status (no end-of-loop clean-up of the window shell).
// When the signals cannot be registered nothing is handled and nothing is
// logged.
void watch_shutdown_signals(std::function<core::rt::Task<void>()> cleanup);

}  // namespace app::shutdown
