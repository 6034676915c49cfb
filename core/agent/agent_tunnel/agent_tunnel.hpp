// The agent tunnel: one `ssh -N -L` child that maps a port on the host's
// loopback address to the agent program's web port inside the development
// VM, restarted when it dies, with its state published on a latest-value
// channel. Switched on and off by drive_agent_tunnel (drive_agent_tunnel.hpp).
//
//   auto tunnel = AgentTunnel::make(home / ".lunaric/vm/ssh-key", home / ".lunaric/vm/ssh-port",
//                                   home / ".lunaric/vm/infra-ssh-port", 10961, vm->log_sender(),
//                                   {.pid_dir = state_dir});
//   co_await tunnel->set_active(true);   // a supervisor task starts; state Running or Backoff
//   auto rx = tunnel->subscribe();       // Stopped / Running{tunnel_port, pid} / Backoff{reason}
//   co_await tunnel->set_active(false);  // Stopped at once; the supervisor kills its ssh and ends
//
// Each switch-on starts a supervisor of a new generation; an older one ends
// at its next check of the generation without touching the state. A pass of
// the supervisor:
// - reads the VM's ssh port from the infrastructure port file, else from
//   the ssh-port file (tessarine::read_ssh_port). Neither: the warn line
//   "agent tunnel: ssh-port file missing; backing off" and Backoff
//   "ssh-port missing";
// - ends the tunnel an earlier run of the program left behind
//   (kill_orphan_tunnels, tunnel_pid_file.hpp);
// - spawns `ssh -N -L {local}:127.0.0.1:{remote} -p PORT -i KEY
//   -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
//   -o ServerAliveInterval=30 -o ServerAliveCountMax=3
//   -o ExitOnForwardFailure=yes -o LogLevel=INFO root@127.0.0.1`, standard
//   input and output on /dev/null, in its own process group. A failed start:
//   the error line "agent tunnel spawn failed: {os error}" and Backoff with
//   the same text ("No such file or directory (os error 2)");
// - logs "agent tunnel spawned pid={} host:127.0.0.1:{} → vm:127.0.0.1:{}",
//   records the child in the pid file and publishes Running{local port,
//   pid}. Standard error is read all along, keeping its last kStderrTailMax
//   bytes, so ssh never blocks on it;
// - when ssh exits (its standard error read to the end, or for 250 ms more
//   when something else holds it open): the warn line
//   "agent tunnel exited code={}{}" (-1 for a signal) with " stderr=[...]"
//   holding the first kStderrShownChars characters of its non-empty trimmed
//   standard-error lines joined by " | " (nothing when there are none), and
//   Backoff "ssh exited code={}";
// - after a Backoff, waits `backoff` (or until a newer generation) and goes
//   again.
// Running and Backoff are published only while the pass's generation is
// the current one (checked under the lock that a switch changes it under),
// so no stale value follows Stopped. Log lines go to the VM's log
// broadcast, category agent; without a receiver they are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_tunnel/tunnel_state.hpp"
#include "core/foundation/models/logged_event.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/broadcast.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::agent_tunnel {

// The agent program's web port inside the VM, and the host port the shell uses.
inline constexpr std::uint16_t kAgentWebPort = 10961;
inline constexpr std::chrono::seconds kTunnelBackoff{3};
// The part of ssh's standard error kept while it runs.
inline constexpr std::size_t kStderrTailMax = 64 * 1024;
// The characters of that text shown in the exit line.
inline constexpr std::size_t kStderrShownChars = 400;

struct TunnelOptions {
  // A bare name is looked up on PATH.
  std::filesystem::path ssh_program = "ssh";
  // The port inside the VM the forward goes to.
  std::uint16_t remote_port = kAgentWebPort;
  rt::Duration backoff = kTunnelBackoff;
  // Where kPidFileName lives; empty: $XDG_STATE_HOME/lunaric, else
  // ~/.local/state/lunaric.
  std::filesystem::path pid_dir = {};
};

// " stderr=[{}]" with the first kStderrShownChars characters of the
// non-empty trimmed lines of `stderr_bytes` (lossy UTF-8) joined by " | ";
// empty when no line is left.
std::string stderr_suffix(std::string_view stderr_bytes);

class AgentTunnel : public std::enable_shared_from_this<AgentTunnel> {
  struct Private {};

 public:
  using LogSender = rt::Broadcast<models::LoggedEvent>::Sender;

  // Stopped, generation 0, switched off; nothing is started.
  static std::shared_ptr<AgentTunnel> make(std::filesystem::path ssh_key, std::filesystem::path ssh_port_file,
                                           std::filesystem::path infra_ssh_port_file, std::uint16_t local_port,
                                           LogSender log, TunnelOptions options = {});

  AgentTunnel(Private, std::filesystem::path ssh_key, std::filesystem::path ssh_port_file,
              std::filesystem::path infra_ssh_port_file, std::uint16_t local_port, LogSender log,
              TunnelOptions options);

  // A receiver whose current value counts as seen.
  rt::Watch<TunnelState>::Receiver subscribe() const;
  TunnelState current() const;
  // Replaces the state; every receiver wakes, also for an equal value.
  void set_state(TunnelState state);
  // Sends an agent-category entry on the log broadcast; dropped without a
  // receiver.
  void log(models::LogLevel level, std::string message);

  // Switches the tunnel on (a new supervisor task) or off (Stopped at once);
  // nothing when it already is so.
  rt::Task<void> set_active(bool want);

  std::uint16_t local_port() const { return local_port_; }
  const std::filesystem::path& pid_file() const { return pid_file_; }

 private:
  static rt::Task<void> run_supervisor_loop(std::shared_ptr<AgentTunnel> self, std::uint64_t generation);
  rt::Task<bool> is_stale(std::uint64_t generation);
  // Publishes `state` when `generation` is still the current one.
  rt::Task<bool> publish_if_current(std::uint64_t generation, TunnelState state);
  // Publishes Backoff{reason} when `generation` is current; false otherwise.
  rt::Task<bool> back_off(std::uint64_t generation, std::string reason);
  // One attempt: true when it ended in a Backoff of the current generation.
  rt::Task<bool> run_pass(std::uint64_t generation, rt::Watch<std::uint64_t>::Receiver& generations);
  rt::Task<bool> watch_child(std::uint64_t generation, rt::Watch<std::uint64_t>::Receiver& generations,
                             rt::Child& child);
  std::vector<std::string> ssh_args(std::uint16_t vm_ssh_port) const;

  const std::filesystem::path ssh_key_;
  const std::filesystem::path ssh_port_file_;
  const std::filesystem::path infra_ssh_port_file_;
  LogSender log_;
  rt::Watch<TunnelState> state_;
  rt::Watch<std::uint64_t> generation_tx_;
  // Guards generation_ and active_.
  rt::AsyncMutex control_;
  std::uint64_t generation_ = 0;
  bool active_ = false;
  const std::uint16_t local_port_;
  const TunnelOptions options_;
  const std::filesystem::path pid_file_;
};

}  // namespace core::agent_tunnel
