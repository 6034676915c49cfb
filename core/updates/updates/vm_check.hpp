// The VM image's update check: the product CLI is asked
// `vm update --check --output json` and its answer becomes an UpdateStatus.
//
//   UpdateStatus s = co_await run_vm_check("/usr/local/bin/lunaric");
//
// The CLI runs in its own process group with the application's standard
// input, working directory and environment; both outputs are read together
// to their end, each kept up to kVmCheckOutputMax bytes. It never throws:
//   - not started: error "`lunaric vm update --check` failed to spawn: {os error}";
//   - not done within the limit: its process group is killed, error
//     "`lunaric vm update --check` timed out after {60 s}";
//   - exit status other than 0 or a signal: error with its standard error,
//     decoded as UTF-8 (bad sequences replaced) and trimmed, possibly empty;
//     when that stream ran over the cap: "`lunaric vm update --check` wrote
//     more than 1 MiB to standard error";
//   - exit 0: its standard output read by vm_status_from_output; when that
//     stream ran over the cap: "... wrote more than 1 MiB to standard output".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/foundation/rt/runtime.hpp"
#include "core/updates/updates/status.hpp"

namespace core::updates {

inline constexpr rt::Duration kVmCheckTimeLimit = std::chrono::seconds(60);
inline constexpr std::size_t kVmCheckOutputMax = std::size_t{1} << 20;

rt::Task<UpdateStatus> run_vm_check(std::filesystem::path cli, rt::Duration limit = kVmCheckTimeLimit);

// The status that a successful check's standard output gives: decoded as
// UTF-8 (bad sequences replaced), trimmed, read as one VmCheckResponse.
//   update_available: "update_available" with installed, latest = remote
//     (or "(unknown)"), released_at;
//   otherwise "up_to_date" with installed, or "unknown" without it;
//   anything else: error "unparseable VM check response: {JSON reader's text}".
UpdateStatus vm_status_from_output(std::string_view stdout_bytes);

}  // namespace core::updates
