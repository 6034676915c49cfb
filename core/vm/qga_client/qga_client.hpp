// Client of the QEMU guest agent inside the development VM, over its Unix
// socket. Every request has a connection of its own: connect, synchronise
// with "guest-sync-delimited" (0xFF before the command, the agent answers
// 0xFF then the echoed id), send one command, read one reply line, close.
// The whole exchange has 2.5 s. Nothing here throws or logs: each operation
// gives its value or nothing.
//
//   auto reply = co_await qga_client::request(sock, {{"execute", "guest-ping"}});
//   auto out = co_await qga_client::exec_capture(sock, "/bin/cat", {"/proc/loadavg"});
//   auto snap = co_await qga_client::snapshot(sock);   // memory, cpu, load, ...
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/base/base64.hpp"
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/rt/runtime.hpp"

namespace core::qga_client {

// One sample of the aggregate "cpu " line of /proc/stat, in the kernel's
// clock ticks, and the number of per-processor lines.
struct CpuStat {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint32_t cpus = 0;

  // Busy share, 0 to 100, of the ticks between `earlier` and this sample.
  double busy_pct_over(const CpuStat& earlier) const;

  bool operator==(const CpuStat&) const = default;
};

// Total and available memory in bytes.
struct MemInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool operator==(const MemInfo&) const = default;
};

// Load averages over 1, 5 and 15 minutes.
using LoadAvg = std::array<double, 3>;

struct Filesystem {
  std::string name;  // "?" when the agent gives none
  std::string mountpoint;
  std::string fs_type;
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const Filesystem&) const = default;
};

struct NetworkInterface {
  std::string name;
  std::optional<std::string> hardware_address;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  bool operator==(const NetworkInterface&) const = default;
};

struct OsInfo {
  std::optional<std::string> kernel_release = {};
  std::optional<std::string> kernel_version = {};
  std::optional<std::string> machine = {};
  std::optional<std::string> name = {};
  std::optional<std::string> pretty_name = {};
  std::optional<std::string> version = {};
  std::optional<std::string> id = {};
  bool operator==(const OsInfo&) const = default;
};

// One pass over the guest; each part is independent of the others.
struct GuestSnapshot {
  std::optional<MemInfo> memory;
  std::optional<CpuStat> cpu;
  std::optional<LoadAvg> load;
  std::vector<Filesystem> filesystems;
  std::optional<OsInfo> os;
  std::optional<std::string> host_name;
  std::optional<std::uint64_t> uptime;  // whole seconds
  std::vector<NetworkInterface> network;
};

// Sends `command` (an object with "execute" and maybe "arguments") and gives
// the whole reply, or nothing when the agent cannot be reached, does not
// synchronise, answers something that is not JSON or takes over 2.5 s.
rt::Task<std::optional<nlohmann::json>> request(std::filesystem::path socket, nlohmann::json command);

// Runs `program` in the guest ("guest-exec" with captured output) and gives
// its standard output once it has exited, or nothing when it cannot be
// started, is still running after 1 s, or its output does not decode.
rt::Task<std::optional<std::string>> exec_capture(std::filesystem::path socket, std::string program,
                                                  std::vector<std::string> args);

// Memory, CPU counters, load, file systems, OS facts, host name, uptime and
// network interfaces, one after another; nothing when every part is missing.
rt::Task<std::optional<GuestSnapshot>> snapshot(std::filesystem::path socket);

// Readers of the guest's /proc files.
std::optional<MemInfo> parse_meminfo(std::string_view text);
std::optional<CpuStat> parse_cpu_stat(std::string_view text);
std::optional<LoadAvg> parse_loadavg(std::string_view text);
// The first number of /proc/uptime in whole seconds.
std::optional<std::uint64_t> parse_uptime(std::string_view text);

// Readers of the agent's replies (the whole reply, "return" inside).
std::vector<Filesystem> fs_info(const nlohmann::json& reply);
std::optional<OsInfo> os_info(const nlohmann::json& reply);
std::vector<NetworkInterface> network_interfaces(const nlohmann::json& reply);

// The id a synchronisation reply echoes: "return" as a non-negative integer
// or as decimal digits (one leading "+" allowed) within 64 bits.
std::optional<std::uint64_t> sync_reply_id(const nlohmann::json& reply);

// Standard base64 with padding; nothing on any error.
using core::decode_base64;

// One xorshift32 step from a seed taken off the wall clock's nanoseconds.
std::uint32_t rand_u32();

}  // namespace core::qga_client
