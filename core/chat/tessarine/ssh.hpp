// The ssh pieces that the chat client and the agent tunnel share: the VM's
// ssh port as its port file gives it, the ssh options that log into the VM
// as root, and the end of an ssh child together with whatever it started.
//
//   if (auto port = tessarine::read_ssh_port(home / ".lunaric/vm/ssh-port"))
//     args = tessarine::ssh_argv(*port, home / ".lunaric/vm/ssh-key");   // then the remote command
//   tessarine::kill_child_tree(child);
//
// None of them fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/rt/child.hpp"

namespace core::tessarine {

// A port file larger than this holds no port.
inline constexpr std::size_t kSshPortFileMax = 4096;

// The port in the file: its whole text, trimmed of white space at both ends,
// as an unsigned 16-bit decimal number with an optional leading "+".
// Nothing when the file is missing, unreadable, not a regular file, over
// kSshPortFileMax bytes, empty, or holds anything else or a number above
// 65535.
std::optional<std::uint16_t> read_ssh_port(const std::filesystem::path& port_file);

// "-p", port, "-i", key, "-o", "StrictHostKeyChecking=no", "-o",
// "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=15", "-o",
// "LogLevel=ERROR", "-o", "BatchMode=yes", "root@127.0.0.1".
std::vector<std::string> ssh_argv(std::uint16_t port, const std::filesystem::path& key_file);

// SIGKILL to the process group whose id is the child's pid (while the child
// has not been reaped), then SIGKILL to the child itself. Errors are
// ignored; the child is not waited for.
void kill_child_tree(const rt::Child& child);

}  // namespace core::tessarine
