// Guest metrics of the running development VM.
//
// `VmMetricsSnapshot` is one picture of the guest, built from a guest agent
// snapshot; `VmMetricsPoller` keeps the latest one on a watch channel:
// while the VM is Running it polls the guest agent, then waits 2 s from the
// end of the poll or until the VM state changes; whenever the VM is not
// Running the published value is empty.
//
//   auto poller = std::make_shared<VmMetricsPoller>(supervisor_state.subscribe(), qga_socket);
//   rt::spawn(VmMetricsPoller::run_poll_loop(poller));
//   auto now = poller->snapshot();              // optional<VmMetricsSnapshot>
//   auto payload = to_payload(now);             // the object, or null
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/models/vm_state.hpp"
#include "core/vm/qga_client/qga_client.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/foundation/time/utc_time.hpp"

namespace core::vm_metrics {

struct LoadView {
  double one = 0;
  double five = 0;
  double fifteen = 0;
  bool operator==(const LoadView&) const = default;
};

struct MemoryView {
  std::uint64_t used_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t total_bytes = 0;
  double fraction = 0;
  std::string used_formatted;
  std::string total_formatted;
  std::string available_formatted;
  bool operator==(const MemoryView&) const = default;
};

struct FilesystemView {
  std::string name;
  std::string mountpoint;
  std::string fs_type;
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  double fraction = 0;
  std::string used_formatted;
  std::string total_formatted;
  std::string free_formatted;
  bool operator==(const FilesystemView&) const = default;
};

struct OsInfoView {
  std::optional<std::string> pretty_name;
  std::optional<std::string> id;
  std::optional<std::string> version;
  std::optional<std::string> kernel_release;
  std::optional<std::string> kernel_version;
  std::optional<std::string> machine;
  bool operator==(const OsInfoView&) const = default;
};

struct NetworkInterfaceView {
  std::string name;
  std::optional<std::string> hardware_address;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  bool operator==(const NetworkInterfaceView&) const = default;
};

struct VmMetricsSnapshot {
  time::UtcTime timestamp;
  std::optional<double> cpu_pct;
  std::optional<std::uint32_t> cpus;
  std::optional<LoadView> loadavg;
  std::optional<MemoryView> memory;
  std::vector<FilesystemView> filesystems;
  std::optional<FilesystemView> var_filesystem;
  std::optional<std::string> hostname;
  std::optional<OsInfoView> os;
  std::optional<std::uint64_t> uptime_seconds;
  std::vector<NetworkInterfaceView> network;

  // The snapshot of `guest`, stamped with the current time.
  static VmMetricsSnapshot from_qga(const qga_client::GuestSnapshot& guest, std::optional<double> cpu_pct);

  // "1023 B", "2 KiB", "1.0 MiB", "2.50 GiB" (binary units, halves to even).
  static std::string format_bytes(std::uint64_t n);

  bool operator==(const VmMetricsSnapshot&) const = default;
};

FilesystemView filesystem_view(const qga_client::Filesystem& fs);

// JSON forms: members in declaration order; "always" members written as null
// when empty, the others left out; a float that is not finite is null.
void to_json(nlohmann::ordered_json& j, const LoadView& v);
void to_json(nlohmann::ordered_json& j, const MemoryView& v);
void to_json(nlohmann::ordered_json& j, const FilesystemView& v);
void to_json(nlohmann::ordered_json& j, const OsInfoView& v);
void to_json(nlohmann::ordered_json& j, const NetworkInterfaceView& v);
void to_json(nlohmann::ordered_json& j, const VmMetricsSnapshot& v);

// The payload of the optional snapshot: the object, or null.
nlohmann::ordered_json to_payload(const std::optional<VmMetricsSnapshot>& snap);

class VmMetricsPoller {
 public:
  using StateReceiver = rt::Watch<models::VmState>::Receiver;

  // `vm_state` follows the VM state; the poll loop works on a copy of it.
  VmMetricsPoller(StateReceiver vm_state, std::filesystem::path qga_socket);

  // A copy of the latest snapshot, never waiting for a poll.
  std::optional<VmMetricsSnapshot> snapshot() const;

  // A receiver of the latest snapshot; the current value counts as seen.
  rt::Watch<std::optional<VmMetricsSnapshot>>::Receiver subscribe() const;

  // The poll task; ends when the VM state channel closes.
  static rt::Task<void> run_poll_loop(std::shared_ptr<VmMetricsPoller> self);

  // One poll: publishes and returns a new snapshot, or nothing when the
  // guest agent gave none.
  rt::Task<std::optional<VmMetricsSnapshot>> poll_qga_once();

 private:
  StateReceiver vm_state_;
  std::filesystem::path qga_socket_;
  rt::Watch<std::optional<VmMetricsSnapshot>> latest_{std::nullopt};
  std::mutex cpu_mu_;
  std::optional<qga_client::CpuStat> prev_cpu_;
};

}  // namespace core::vm_metrics
