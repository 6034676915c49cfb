#include "core/chat/tessarine/ssh.hpp"

#include <signal.h>

#include <cerrno>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/vm/vm/host_probes.hpp"

namespace core::tessarine {

std::optional<std::uint16_t> read_ssh_port(const std::filesystem::path& port_file) {
  auto content = file::read_file(port_file, kSshPortFileMax);
  if (!content) return std::nullopt;
  return text::parse_port(*content);
}

std::vector<std::string> ssh_argv(std::uint16_t port, const std::filesystem::path& key_file) {
  auto args = vm::vm_ssh_identity_args(port, key_file);
  for (const char* a : {"-o", "ConnectTimeout=15", "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "root@127.0.0.1"})
    args.emplace_back(a);
  return args;
}

void kill_child_tree(const rt::Child& child) {
  // Until the child is reaped its pid cannot name anyone else, so the group
  // of that id is still the child's own (or does not exist).
  if (child.signal(0) != ESRCH) ::kill(-child.pid(), SIGKILL);
  (void)child.signal(SIGKILL);
}

}  // namespace core::tessarine
