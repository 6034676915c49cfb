// The ssh command lines of terminal sessions: into the development VM (as
// root on the port the VM forwards, with the VM's key) and to any host. They
// are PtyCommands for TerminalPty: program "ssh" with "-tt", TERM set to
// xterm-256color, no working directory. Nothing here touches the network or
// starts a process; the VM's port file is read afresh at every call.
//
//   if (ssh::vm_ssh_available(vm_dir)) auto cmd = ssh::build_vm_ssh_command(vm_dir);  // throws SshError
//   auto cmd = ssh::build_host_ssh_command(" pi.local ", 0, "pi");                     // pi@pi.local, -p 22
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/runs/terminal_session/types.hpp"

namespace core::terminal_session::ssh {

// True when both `ssh-port` and `ssh-key` exist in the VM state directory
// (neither is opened).
bool vm_ssh_available(const std::filesystem::path& vm_dir);

// ssh -tt -p PORT -i KEY -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
//   -o ConnectTimeout=15 -o LogLevel=ERROR -o ServerAliveInterval=15
//   -o ServerAliveCountMax=3 root@127.0.0.1
// Throws SshError: "VM is not installed" (neither file), "VM ssh key is
// missing (is the VM installed?)", "VM ssh port file is missing (is the VM
// running?)" (also when the port file is not a readable regular file of
// UTF-8 text), "VM ssh port is unparseable: {}" (the trimmed text, quoted;
// digits with an optional "+", at most 65535; of a file over 4 KiB only
// its start and "...").
PtyCommand build_vm_ssh_command(const std::filesystem::path& vm_dir);

// ssh -tt -p PORT -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15
//   -o LogLevel=ERROR -o ServerAliveInterval=15 -o ServerAliveCountMax=3 DEST
// with port 0 meaning 22 and DEST "user@host" (both trimmed), or the host
// when the user is blank. Throws SshError "invalid ssh host {}" (quoted) for
// an empty host or one beginning with "-", and for a user beginning with "-".
PtyCommand build_host_ssh_command(std::string_view host, std::uint16_t port, std::string_view user);

}  // namespace core::terminal_session::ssh
