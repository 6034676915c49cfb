// Small stateless probes of the host that the VM supervisor and others
// share: pid files and liveness, the VM's start time, the one-line error of
// a failed CLI run, the ssh options that reach the guest and the search path
// for VM CLI runs. None of them fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/time/utc_time.hpp"

namespace core::vm {

// Alive when kill(pid, 0) succeeds or fails with EPERM and the process is not
// a zombie; a pid below 1 never is.
bool pid_alive(std::int32_t pid);

// The pid a pid file names, when it is a positive decimal number of a live
// process. Anything but a regular file of at most 64 bytes names none.
std::optional<std::int32_t> read_live_pid(const std::filesystem::path& pid_file);

// The file's modification time, or now when it cannot be read.
time::UtcTime pidfile_mtime_or_now(const std::filesystem::path& file);

// The last line that begins with "error:" or "error " (any case), else the
// first line that is not empty, "---..." or "[...", else
// "lunaric {label} exit={exit_code}". Escape sequences are removed and the
// line is trimmed.
std::string extract_banner_line(std::string_view output, std::int32_t exit_code, std::string_view label);

// "-p", port, "-i", key, "-o", "StrictHostKeyChecking=no", "-o",
// "UserKnownHostsFile=/dev/null".
std::vector<std::string> vm_ssh_identity_args(std::uint16_t port, const std::filesystem::path& key_file);

// PATH (empty pieces dropped) with ~/.cargo/bin, ~/.local/bin,
// /opt/homebrew/bin and /usr/local/bin appended when missing.
std::string augmented_search_path();

}  // namespace core::vm
