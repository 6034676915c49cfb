/*
 * Converts what the guest agent reports into a snapshot, writes that snapshot as JSON, and runs
 * the loop that keeps the latest one published. While the VM is Running, run_poll_loop calls
 * poll_qga_once, which fetches the guest data, works out CPU use against the sample in prev_cpu_,
 * builds the snapshot with from_qga and sends it on latest_. snapshot and subscribe read from that
 * channel and never start a poll. A CPU percentage needs two samples from the same stretch of
 * Running, so the first poll of each stretch has none. The JSON side is a set of to_json overloads
 * that nlohmann finds by argument type, with to_payload as the entry point.
 */
#include "core/vm/vm_metrics/vm_metrics.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/json/object_writer.hpp"

namespace core::vm_metrics {

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 2s;

// An empty whole gives 0 instead of a division by zero, and a part above the whole is capped: 3072
// of 2048 gives 1.0, not 1.5.
double share(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  double f = static_cast<double>(part) / static_cast<double>(whole);
  return f > 1.0 ? 1.0 : f;
}

}  // namespace

std::string VmMetricsSnapshot::format_bytes(std::uint64_t n) {
  constexpr std::uint64_t kKi = 1024, kMi = kKi * 1024, kGi = kMi * 1024;
  const double d = static_cast<double>(n);
  // The unit is picked from the unrounded integer, so 1048575 stays in KiB and prints as "1024
  // KiB".
  if (n < kKi) return fmt::format("{} B", n);
  if (n < kMi) return fmt::format("{:.0f} KiB", d / static_cast<double>(kKi));
  if (n < kGi) return fmt::format("{:.1f} MiB", d / static_cast<double>(kMi));
  return fmt::format("{:.2f} GiB", d / static_cast<double>(kGi));
}

FilesystemView filesystem_view(const qga_client::Filesystem& fs) {
  FilesystemView v;
  v.name = fs.name;
  v.mountpoint = fs.mountpoint;
  v.fs_type = fs.fs_type;
  v.used_bytes = fs.used_bytes;
  v.total_bytes = fs.total_bytes;
  // The values are unsigned, so without the comparison a used size above the total would wrap to a
  // huge number.
  v.free_bytes = fs.total_bytes > fs.used_bytes ? fs.total_bytes - fs.used_bytes : 0;
  v.fraction = share(fs.used_bytes, fs.total_bytes);
  v.used_formatted = VmMetricsSnapshot::format_bytes(v.used_bytes);
  v.total_formatted = VmMetricsSnapshot::format_bytes(v.total_bytes);
  v.free_formatted = VmMetricsSnapshot::format_bytes(v.free_bytes);
  return v;
}

// Parts the guest did not report stay empty here, and the JSON form later decides between null and
// leaving the key out.
VmMetricsSnapshot VmMetricsSnapshot::from_qga(const qga_client::GuestSnapshot& guest, std::optional<double> cpu_pct) {
  VmMetricsSnapshot s;
  s.cpu_pct = cpu_pct;
  if (guest.cpu) s.cpus = guest.cpu->cpus == 0 ? 1 : guest.cpu->cpus;
  if (guest.load) s.loadavg = LoadView{(*guest.load)[0], (*guest.load)[1], (*guest.load)[2]};
  if (guest.memory) {
    const auto& m = *guest.memory;
    MemoryView v;
    v.total_bytes = m.total_bytes;
    v.available_bytes = m.available_bytes;
    // Guards against unsigned wrap: 2048 available of 1024 total counts as 0 used.
    v.used_bytes = m.total_bytes > m.available_bytes ? m.total_bytes - m.available_bytes : 0;
    v.fraction = share(v.used_bytes, v.total_bytes);
    v.used_formatted = format_bytes(v.used_bytes);
    v.total_formatted = format_bytes(v.total_bytes);
    v.available_formatted = format_bytes(v.available_bytes);
    s.memory = std::move(v);
  }
  for (const auto& fs : guest.filesystems) s.filesystems.push_back(filesystem_view(fs));
  // The VM's /var volume: mounted at /var, or else the first btrfs volume
  // that is not the root.
  for (const auto& fs : s.filesystems) {
    if (fs.mountpoint == "/var") {
      s.var_filesystem = fs;
      break;
    }
  }
  // A second pass, not one combined loop, lets a later /var win over a btrfs volume listed before
  // it.
  if (!s.var_filesystem) {
    for (const auto& fs : s.filesystems) {
      if (fs.fs_type == "btrfs" && fs.mountpoint != "/") {
        s.var_filesystem = fs;
        break;
      }
    }
  }
  s.hostname = guest.host_name;
  if (guest.os) {
    const auto& o = *guest.os;
    // Filled by position, so the order must follow the declaration of OsInfoView; its members
    // share one type, and a swapped pair would still compile.
    s.os = OsInfoView{o.pretty_name, o.id, o.version, o.kernel_release, o.kernel_version, o.machine};
  }
  s.uptime_seconds = guest.uptime;
  for (const auto& nic : guest.network) s.network.push_back({nic.name, nic.hardware_address, nic.ipv4, nic.ipv6});
  s.timestamp = time::now();
  return s;
}

// ordered_json keeps insertion order, so in these overloads the order of the calls is the order of
// the keys in the output.
void to_json(ordered_json& j, const LoadView& v) {
  json::ObjectWriter(j).member("one", v.one).member("five", v.five).member("fifteen", v.fifteen);
}

void to_json(ordered_json& j, const MemoryView& v) {
  json::ObjectWriter(j)
      .member("used_bytes", v.used_bytes).member("available_bytes", v.available_bytes)
      .member("total_bytes", v.total_bytes).member("fraction", v.fraction)
      .member("used_formatted", v.used_formatted).member("total_formatted", v.total_formatted)
      .member("available_formatted", v.available_formatted);
}

void to_json(ordered_json& j, const FilesystemView& v) {
  json::ObjectWriter(j)
      .member("name", v.name).member("mountpoint", v.mountpoint).member("fs_type", v.fs_type)
      .member("used_bytes", v.used_bytes).member("total_bytes", v.total_bytes).member("free_bytes", v.free_bytes)
      .member("fraction", v.fraction)
      .member("used_formatted", v.used_formatted).member("total_formatted", v.total_formatted)
      .member("free_formatted", v.free_formatted);
}

void to_json(ordered_json& j, const OsInfoView& v) {
  json::ObjectWriter(j)
      .optional("pretty_name", v.pretty_name).optional("id", v.id).optional("version", v.version)
      .optional("kernel_release", v.kernel_release).optional("kernel_version", v.kernel_version)
      .optional("machine", v.machine);
}

// The address lists are plain members, so an interface without addresses shows [] and keeps both
// keys.
void to_json(ordered_json& j, const NetworkInterfaceView& v) {
  json::ObjectWriter(j)
      .member("name", v.name).optional("hardware_address", v.hardware_address)
      .member("ipv4", v.ipv4).member("ipv6", v.ipv6);
}

// cpu_pct and cpus use member and appear as null when empty; the parts written with optional
// disappear instead. Readers of the JSON see that difference, so switching a call from one to the
// other changes the format.
void to_json(ordered_json& j, const VmMetricsSnapshot& v) {
  json::ObjectWriter(j)
      .member("timestamp", v.timestamp, time::to_rfc3339)
      .member("cpu_pct", v.cpu_pct).member("cpus", v.cpus)
      .optional("loadavg", v.loadavg).optional("memory", v.memory)
      .member("filesystems", v.filesystems).optional("var_filesystem", v.var_filesystem)
      .optional("hostname", v.hostname).optional("os", v.os).optional("uptime_seconds", v.uptime_seconds)
      .member("network", v.network);
}

ordered_json to_payload(const std::optional<VmMetricsSnapshot>& snap) {
  return snap ? ordered_json(*snap) : ordered_json(nullptr);
}

VmMetricsPoller::VmMetricsPoller(StateReceiver vm_state, std::filesystem::path qga_socket)
    : vm_state_(std::move(vm_state)), qga_socket_(std::move(qga_socket)) {}

std::optional<VmMetricsSnapshot> VmMetricsPoller::snapshot() const { return latest_.borrow(); }

rt::Watch<std::optional<VmMetricsSnapshot>>::Receiver VmMetricsPoller::subscribe() const {
  return latest_.subscribe();
}

// Does not look at the VM state itself; the poll loop decides when to call it. After a failed poll
// the old CPU sample stays, so the next percentage covers the longer span.
rt::Task<std::optional<VmMetricsSnapshot>> VmMetricsPoller::poll_qga_once() {
  auto guest = co_await qga_client::snapshot(qga_socket_);
  if (!guest) co_return std::nullopt;  // keep what was published and the CPU sample
  std::optional<double> cpu_pct;
  {
    // The lock lives in a block of its own and is never held across a co_await.
    std::lock_guard lock(cpu_mu_);
    if (guest->cpu && prev_cpu_) cpu_pct = guest->cpu->busy_pct_over(*prev_cpu_);
  }
  // The sample is replaced only after the percentage has been computed; the other way round it
  // would be compared with itself. A reply without CPU data leaves the older sample in place.
  if (guest->cpu) {
    std::lock_guard lock(cpu_mu_);
    prev_cpu_ = guest->cpu;
  }
  auto snap = VmMetricsSnapshot::from_qga(*guest, cpu_pct);
  latest_.send(snap);
  co_return snap;
}

// Taking the shared_ptr by value keeps the poller alive in the coroutine frame for as long as the
// loop runs.
rt::Task<void> VmMetricsPoller::run_poll_loop(std::shared_ptr<VmMetricsPoller> self) {
  auto state = self->vm_state_;
  for (;;) {
    if (state.borrow().is<models::VmState::Running>()) {
      co_await self->poll_qga_once();
      // 2 s from the end of the poll, cut short by a state change (also
      // one published while the poll ran).
      auto woke = co_await rt::with_timeout(kPollInterval, state.changed());
      // An empty woke means the 2 s ran out and a true value means the state changed; both go back
      // to the top, where the state is read afresh.
      if (woke && !*woke) co_return;  // the state channel closed
      continue;
    }
    // Returning false for a value that is already empty avoids a new publication when the VM moves
    // between states that are not Running, such as Stopped to Starting.
    self->latest_.send_if_modified([](std::optional<VmMetricsSnapshot>& v) {
      if (!v) return false;
      v.reset();
      return true;
    });
    {
      std::lock_guard lock(self->cpu_mu_);
      // Without this, the first poll after a pause or restart would report CPU use measured across
      // the gap.
      self->prev_cpu_.reset();
    }
    // There is no time limit here, since nothing needs polling until the state changes; a false
    // result means the channel closed.
    if (!co_await state.changed()) co_return;
  }
}

}  // namespace core::vm_metrics
