/*
 * Pins the exact text that guest metrics turn into. Guest snapshots are filled in by hand,
 * converted with from_qga, serialized through to_payload and compared as whole strings, so member
 * order, null against left out, clamping and rounding are all checked at once. The exact
 * comparisons replace the timestamp with a fixed one, and the last test checks the real timestamp
 * against the clock instead. No guest agent or poller takes part.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/foundation/json/write.hpp"
#include "core/vm/vm_metrics/vm_metrics.hpp"

namespace qga = core::qga_client;
namespace vmm = core::vm_metrics;
using vmm::VmMetricsSnapshot;

namespace {

// The literal has to stay parseable, since the result is dereferenced unchecked. Its milliseconds
// end in a zero, which the expected texts repeat, so dropping trailing zeros would show up.
core::time::UtcTime fixed_time() { return *core::time::parse_rfc3339("2025-03-01T09:15:02.120Z"); }

// from_qga stamps the current time, so the timestamp is overwritten before serializing; otherwise
// no fixed text could match.
std::string json_of(const qga::GuestSnapshot& g, std::optional<double> cpu_pct) {
  auto s = VmMetricsSnapshot::from_qga(g, cpu_pct);
  s.timestamp = fixed_time();
  return core::json::compact(vmm::to_payload(s));
}

TEST(FormatBytes, UnitsAndRounding) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  // 1536 is 1.5 KiB and 2560 is 2.5 KiB, and both print as 2 because halves go to the even digit.
  // The values one byte below a limit print as 1024 of the smaller unit, since the unit is chosen
  // before rounding. GiB is the largest unit, so 3 TiB becomes 3072.00 GiB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1536, "2 KiB"},
      {2560, "2 KiB"},
      {1048575, "1024 KiB"},
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {2684354560, "2.50 GiB"},
      {3ULL << 40, "3072.00 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(VmMetricsSnapshot::format_bytes(c.n), c.want) << c.n;
}

TEST(SnapshotJson, ExactForms) {
  qga::GuestSnapshot full;
  // Used memory is derived: 4294967296 - 1073741824 = 3221225472, which is a fraction of 0.75.
  full.memory = qga::MemInfo{.total_bytes = 4294967296, .available_bytes = 1073741824};
  full.cpu = qga::CpuStat{.user = 1, .cpus = 4};
  full.load = qga::LoadAvg{0.5, 0.25, 0.125};
  // The second volume uses more than its total, so free bytes stop at 0 and the fraction at 1.0
  // instead of 1.5. It is mounted at /var and therefore appears a second time as var_filesystem.
  full.filesystems = {{"vda1", "/", "ext4", 512, 1024}, {"vdb", "/var", "btrfs", 3072, 2048}};
  full.os = qga::OsInfo{.kernel_release = "6.1.0", .machine = "x86_64", .name = "Debian", .pretty_name = "Debian 12"};
  full.host_name = "lunaric-vm";
  full.uptime = 3600;
  // The second interface has no hardware address, so that key is left out, while its empty ipv4
  // list is still written as [].
  full.network = {{"eth0", "52:54:00:12:34:56", {"10.0.2.15"}, {"fe80::1"}}, {"eth1", std::nullopt, {}, {"fd00::2"}}};

  qga::GuestSnapshot memory_only;
  memory_only.memory = qga::MemInfo{.total_bytes = 1024, .available_bytes = 2048};

  qga::GuestSnapshot bare_os;
  // name has no counterpart in the JSON, so the os object is present but empty, unlike an absent
  // os, whose key is left out.
  bare_os.os = qga::OsInfo{.name = "only a name"};
  // A count of zero is reported as 1, whereas a missing cpu part gives null.
  bare_os.cpu = qga::CpuStat{.cpus = 0};
  bare_os.filesystems = {{"?", "/", "btrfs", 0, 0}};

  struct Case {
    const char* what;
    const qga::GuestSnapshot* guest;
    std::optional<double> cpu_pct;
    const char* want;
  };
  const Case cases[] = {
      {"full", &full, 12.5,
       R"({"timestamp":"2025-03-01T09:15:02.120Z","cpu_pct":12.5,"cpus":4,)"
       R"("loadavg":{"one":0.5,"five":0.25,"fifteen":0.125},)"
       R"("memory":{"used_bytes":3221225472,"available_bytes":1073741824,"total_bytes":4294967296,"fraction":0.75,)"
       R"("used_formatted":"3.00 GiB","total_formatted":"4.00 GiB","available_formatted":"1.00 GiB"},)"
       R"("filesystems":[{"name":"vda1","mountpoint":"/","fs_type":"ext4","used_bytes":512,"total_bytes":1024,)"
       R"("free_bytes":512,"fraction":0.5,"used_formatted":"512 B","total_formatted":"1 KiB","free_formatted":"512 B"},)"
       R"({"name":"vdb","mountpoint":"/var","fs_type":"btrfs","used_bytes":3072,"total_bytes":2048,)"
       R"("free_bytes":0,"fraction":1.0,"used_formatted":"3 KiB","total_formatted":"2 KiB","free_formatted":"0 B"}],)"
       R"("var_filesystem":{"name":"vdb","mountpoint":"/var","fs_type":"btrfs","used_bytes":3072,"total_bytes":2048,)"
       R"("free_bytes":0,"fraction":1.0,"used_formatted":"3 KiB","total_formatted":"2 KiB","free_formatted":"0 B"},)"
       R"("hostname":"lunaric-vm","os":{"pretty_name":"Debian 12","kernel_release":"6.1.0","machine":"x86_64"},)"
       R"("uptime_seconds":3600,"network":[{"name":"eth0","hardware_address":"52:54:00:12:34:56",)"
       R"("ipv4":["10.0.2.15"],"ipv6":["fe80::1"]},{"name":"eth1","ipv4":[],"ipv6":["fd00::2"]}]})"},
      {"memory only, available above total", &memory_only, std::nullopt,
       R"({"timestamp":"2025-03-01T09:15:02.120Z","cpu_pct":null,"cpus":null,)"
       R"("memory":{"used_bytes":0,"available_bytes":2048,"total_bytes":1024,"fraction":0.0,)"
       R"("used_formatted":"0 B","total_formatted":"1 KiB","available_formatted":"2 KiB"},)"
       R"("filesystems":[],"network":[]})"},
      {"empty os, zero cpus, root-only btrfs, NaN percentage", &bare_os, std::numeric_limits<double>::quiet_NaN(),
       R"({"timestamp":"2025-03-01T09:15:02.120Z","cpu_pct":null,"cpus":1,)"
       R"("filesystems":[{"name":"?","mountpoint":"/","fs_type":"btrfs","used_bytes":0,"total_bytes":0,)"
       R"("free_bytes":0,"fraction":0.0,"used_formatted":"0 B","total_formatted":"0 B","free_formatted":"0 B"}],)"
       R"("os":{},"network":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(*c.guest, c.cpu_pct), c.want) << c.what;

  // A missing snapshot is the JSON value null, not an empty object.
  EXPECT_EQ(core::json::compact(vmm::to_payload(std::nullopt)), "null");
}

TEST(SnapshotJson, VarVolumeSelection) {
  const qga::Filesystem root_ext4{"vda1", "/", "ext4", 1, 2};
  const qga::Filesystem root_btrfs{"vda1", "/", "btrfs", 1, 2};
  const qga::Filesystem var_ext4{"vdb", "/var", "ext4", 1, 2};
  const qga::Filesystem data_btrfs{"vdc", "/data", "btrfs", 1, 2};
  const qga::Filesystem home_btrfs{"vdd", "/home", "btrfs", 1, 2};
  struct Case {
    std::vector<qga::Filesystem> fs;
    std::optional<std::string> want_mount;
  };
  // /var wins although it is listed last and is not btrfs. Without it, the first btrfs volume
  // other than the root is taken, so /data comes before /home, and a lone btrfs root gives
  // nothing.
  const Case cases[] = {
      {{root_ext4, data_btrfs, var_ext4}, "/var"},
      {{root_btrfs, data_btrfs, home_btrfs}, "/data"},
      {{root_btrfs}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    qga::GuestSnapshot g;
    g.filesystems = c.fs;
    auto s = VmMetricsSnapshot::from_qga(g, std::nullopt);
    std::optional<std::string> got;
    if (s.var_filesystem) got = s.var_filesystem->mountpoint;
    EXPECT_EQ(got, c.want_mount) << c.fs.size() << " file systems";
    // Choosing the /var volume copies it; the full list keeps its size.
    EXPECT_EQ(s.filesystems.size(), c.fs.size());
  }
}

TEST(SnapshotJson, TimestampIsTakenWhenBuilt) {
  auto before = core::time::now();
  auto s = VmMetricsSnapshot::from_qga({}, std::nullopt);
  auto after = core::time::now();
  // The bounds are inclusive because two readings of the clock may be equal.
  EXPECT_GE(s.timestamp, before);
  EXPECT_LE(s.timestamp, after);
  auto text = core::json::compact(vmm::to_payload(s));
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind(R"({"timestamp":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(Z","cpu_pct":null,"cpus":null,"filesystems":[],"network":[]})"), std::string::npos) << text;
}

}  // namespace
