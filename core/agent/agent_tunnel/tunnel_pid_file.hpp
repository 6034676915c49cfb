// The pid file of the agent tunnel's ssh child: which process it is (its pid
// and its start time) so that a tunnel left behind by an earlier run of the
// program (one that crashed or was killed) can be ended before a new one
// wants the same port, while any other program's process, or a later
// process that got the same pid, is never touched.
//
// The file holds one line, "{pid} {start time}\n", the start time being
// field 22 of /proc/{pid}/stat (clock ticks after boot). It is written whole
// (a temporary sibling renamed over it) and removed once the child is gone.
//
//   co_await kill_orphan_tunnels(pid_file, 10961);   // before spawning ssh
//   auto stamp = record_tunnel_child(pid_file, child.pid());
//   ...                                              // the child ends
//   if (stamp) forget_tunnel_child(pid_file, *stamp);
//
// The file operations of one process are serialised by a lock of this
// module, so a supervisor that forgets its own child never removes the
// record of a newer one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/foundation/rt/runtime.hpp"

namespace core::agent_tunnel {

inline constexpr const char* kPidFileName = "agent-tunnel.pid";
// A record file larger than this is no record.
inline constexpr std::size_t kPidFileMax = 128;
// How long an orphan has to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kOrphanTermWait{1000};

// One process, told apart from a later one with the same pid.
struct ProcessStamp {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
  bool operator==(const ProcessStamp&) const = default;
};

// The stamp of a live process; nothing when it is gone or a zombie (state Z
// or X: where nothing collects orphans one can stay so for ever).
std::optional<ProcessStamp> live_process(pid_t pid);

// Whether the live process `stamp` names has that start time and runs a
// local forward of `local_port`: its command line has "-L" followed by an
// argument beginning with "{local_port}:127.0.0.1:".
bool is_tunnel_of(const ProcessStamp& stamp, std::uint16_t local_port);

// Writes the record of `pid` (creating the file's directory); nothing is
// written when the process is already gone. Returns the stamp written, or
// nothing when the process is gone or the file cannot be written.
std::optional<ProcessStamp> record_tunnel_child(const std::filesystem::path& pid_file, pid_t pid);

// The record in the file; nothing when it is missing, not a regular file of
// at most kPidFileMax bytes, or not two decimal numbers.
std::optional<ProcessStamp> read_tunnel_record(const std::filesystem::path& pid_file);

// Removes the file when it still holds `stamp`.
void forget_tunnel_child(const std::filesystem::path& pid_file, const ProcessStamp& stamp);

enum class OrphanOutcome {
  None,        // no record, or the process it names is gone
  LeftAlone,   // a live process that is not (or no longer) our tunnel
  Terminated,  // our tunnel, ended by SIGTERM
  Killed,      // our tunnel, still there kOrphanTermWait after SIGTERM: sent SIGKILL
};

// Ends the tunnel that the pid file names when it is still that process and
// a tunnel of `local_port` (is_tunnel_of): SIGTERM, then SIGKILL when it has
// not gone after kOrphanTermWait (not waited for: a killed process goes at
// once). Any other process is left alone. The record is dropped in every
// case. Waits without blocking a thread.
rt::Task<OrphanOutcome> kill_orphan_tunnels(std::filesystem::path pid_file, std::uint16_t local_port);

}  // namespace core::agent_tunnel
