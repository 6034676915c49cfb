/*
 * Turns a VM state directory or a host, port and user into the argument list of an ssh child, and
 * throws SshError when the input cannot give a usable one. Both builders check their input first,
 * then lay out the options with the destination last, and finish through the same helpers, so
 * terminal type and keepalive settings agree. Only the VM path reads the disk.
 */
#include "core/runs/terminal_session/ssh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/foundation/base/text.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/vm/vm/host_probes.hpp"

namespace core::terminal_session::ssh {

namespace fs = std::filesystem;

namespace {

// A port file is a few digits; anything longer is not a port.
constexpr std::size_t kMaxPortFile = 4096;

// The error_code form does not throw: a path that cannot be examined counts as absent. Links are
// followed, so a dangling one is absent too.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The file's bytes (at most kMaxPortFile + 1 of them), or nothing when it
// is not a regular file that can be read. Never waits on a FIFO or a device.
std::optional<std::string> read_bytes(const fs::path& p) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal device from becoming the controlling one. The fstat below then turns both away.
  rt::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Stops only once past the limit, so the caller can tell a file that is too long from one of
    // exactly 4096 bytes.
    if (out.size() > kMaxPortFile) break;
  }
  return out;
}

PtyCommand ssh_command(std::vector<std::string> args) {
  return PtyCommand{.program = "ssh", .args = std::move(args), .cwd = std::nullopt, .env = {{"TERM", "xterm-256color"}}};
}

// With these values ssh gives up on a silent server after about 3 x 15 = 45 s.
void add_common_options(std::vector<std::string>& args) {
  for (const char* a : {"-o", "ConnectTimeout=15", "-o", "LogLevel=ERROR", "-o", "ServerAliveInterval=15", "-o",
                        "ServerAliveCountMax=3"})
    args.emplace_back(a);
}

bool begins_with_dash(std::string_view s) { return !s.empty() && s.front() == '-'; }

}  // namespace

bool vm_ssh_available(const fs::path& vm_dir) { return present(vm_dir / "ssh-port") && present(vm_dir / "ssh-key"); }

PtyCommand build_vm_ssh_command(const fs::path& vm_dir) {
  const fs::path port_file = vm_dir / "ssh-port";
  const fs::path key_file = vm_dir / "ssh-key";
  const bool has_port = present(port_file);
  const bool has_key = present(key_file);
  // Neither file means no VM at all, so this comes before the checks that name a single missing
  // file.
  if (!has_port && !has_key) throw SshError::vm_not_installed();
  if (!has_key) throw SshError::key_missing();
  if (!has_port) throw SshError::port_file_missing();

  const auto content = read_bytes(port_file);
  // Tested before the UTF-8 check, so an oversized file is reported as unparseable whatever its
  // bytes. The cut at 64 bytes can split a character, hence the lossy conversion.
  if (content && content->size() > kMaxPortFile) {
    const std::string head = text::utf8_lossy(std::string_view(*content).substr(0, 64));
    throw SshError::port_unparseable(std::string(text::trim_white_space(head)) + "...");
  }
  if (!content || !text::is_utf8(*content)) throw SshError::port_file_missing();
  const std::string_view trimmed = text::trim_white_space(*content);
  const auto port = text::parse_port(trimmed);
  if (!port) throw SshError::port_unparseable(trimmed);

  std::vector<std::string> args = {"-tt"};
  for (auto& a : vm::vm_ssh_identity_args(*port, key_file)) args.push_back(std::move(a));
  add_common_options(args);
  args.emplace_back("root@127.0.0.1");
  return ssh_command(std::move(args));
}

PtyCommand build_host_ssh_command(std::string_view host, std::uint16_t port, std::string_view user) {
  const std::string_view h = text::trim_white_space(host);
  const std::string_view u = text::trim_white_space(user);
  if (h.empty() || begins_with_dash(h)) throw SshError::invalid_host(h);
  // The destination starts with the user when there is one, so a leading dash there would make ssh
  // take it for an option.
  if (begins_with_dash(u)) throw SshError::invalid_host(u);
  const std::string destination = u.empty() ? std::string(h) : std::string(u) + "@" + std::string(h);

  std::vector<std::string> args = {"-tt", "-p", std::to_string(port == 0 ? 22 : port), "-o",
                                   "StrictHostKeyChecking=accept-new"};
  add_common_options(args);
  args.push_back(destination);
  return ssh_command(std::move(args));
}

}  // namespace core::terminal_session::ssh
