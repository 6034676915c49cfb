// One shell script run as root inside the development VM over ssh, with an
// optional payload on its standard input, its outcome in the agent's log.
//
//   auto out = co_await control::run_remote(yaml, paths, script, "tessarine config write", log, true);
//
// The VM's ssh port file says whether it runs: without a port the call
// fails with TessarineError::vm_not_running() and logs nothing. ssh that
// cannot start fails with ssh_launch (nothing logged). A script that exits
// non-zero logs "{label} exit={code}: {stderr}" at level error (code -1 for a
// signal, standard error trimmed) and fails with command_exited. A step
// that outlasts its limit has ssh's whole process group killed, logs
// "{label} timed out after {n}s" at level error and fails with timed_out.
// On success "{label} ok" is logged at level info when `log_success`, and
// the script's standard output is returned as it came (invalid UTF-8
// replaced). Only the last 64 KiB of each stream are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/rt/runtime.hpp"
#include "core/chat/tessarine/acp_client.hpp"

namespace core::control {

// A remote step's time limit: a hung `systemctl restart` must not keep the
// caller waiting for good.
inline constexpr std::chrono::seconds kRemoteStepLimit{120};
// How much of each of the script's streams is kept (the last bytes).
inline constexpr std::size_t kRemoteStreamTail = 64 * 1024;

struct RemoteOptions {
  rt::Duration limit = kRemoteStepLimit;
  std::filesystem::path ssh_program = "ssh";  // tests put a stand-in here
};

rt::Task<std::string> run_remote(std::optional<std::string> payload, const tessarine::TessarinePaths& paths,
                                 std::string script, std::string label, tessarine::LogSender log, bool log_success,
                                 RemoteOptions options = {});

}  // namespace core::control
