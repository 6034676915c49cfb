// The plain readers: /proc files, reply members, the sync echo, base64.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/vm/qga_client/qga_client.hpp"

namespace qga = core::qga_client;
using nlohmann::json;

namespace {

// Each row pins one rule of parse_meminfo: the unit word is never read, so "1" alone means 1 kB
// and gives 1024 bytes; a line without a colon is skipped; an unreadable or absent MemAvailable
// reads as 0, while an absent MemTotal refuses the whole text.
TEST(ParseMeminfo, TakesTotalAndAvailableInBytes) {
  struct Case {
    const char* text;
    std::optional<qga::MemInfo> want;
  };
  const Case cases[] = {
      {"MemTotal:       16318412 kB\nMemFree:  100 kB\nMemAvailable:   12000000 kB\n",
       qga::MemInfo{16318412ull * 1024, 12000000ull * 1024}},
      {"MemTotal: 2048 kB\r\nMemAvailable: 1024 kB\r\n", qga::MemInfo{2048 * 1024, 1024 * 1024}},
      {"MemTotal: 2048 kB\nMemFree: 1 kB\n", qga::MemInfo{2048 * 1024, 0}},
      {"MemFree: 1 kB\nMemAvailable: 1024 kB\n", std::nullopt},
      {"MemTotal: +4 kB\nnonsense line\nMemAvailable: x kB\n", qga::MemInfo{4096, 0}},
      {"  MemTotal  : 1\nMemAvailable:\n", qga::MemInfo{1024, 0}},
      // Saturates rather than wrapping.
      {"MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n",
       qga::MemInfo{std::numeric_limits<std::uint64_t>::max(), 1024}},
      // Reading stops once both are known: a later MemTotal does not count.
      {"MemTotal: 1 kB\nMemAvailable: 2 kB\nMemTotal: 9 kB\n", qga::MemInfo{1024, 2048}},
      {"", std::nullopt},
  };
  // The input is streamed into the message because the rows have no names; EXPECT rather than
  // ASSERT lets the later rows run after a failure.
  for (const auto& c : cases) EXPECT_EQ(qga::parse_meminfo(c.text), c.want) << c.text;
}

TEST(ParseCpuStat, ReadsTheAggregateLineAndCountsProcessors) {
  // The line has ten columns but only the first eight are kept, so 90 and 100 must not show up in
  // the result. The short "cpu2 1" line still counts as a processor, since only the start of those
  // lines is looked at.
  auto s = qga::parse_cpu_stat(
      "cpu  10 20 30 40 50 60 70 80 90 100\n"
      "cpu0 1 1 1 1 1 1 1 1\ncpu1 1 1 1 1 1 1 1 1\ncpu2 1\ncpu3 1\n"
      "intr 12345\nctxt 99\n");
  // Stops the test here when nothing was parsed, as the next line dereferences the optional.
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (qga::CpuStat{10, 20, 30, 40, 50, 60, 70, 80, 4}));

  // Missing or unreadable columns read as 0; a bare "cpu" line counts.
  EXPECT_EQ(qga::parse_cpu_stat("cpu 5 x 7\ncpu\n"), (qga::CpuStat{5, 0, 7, 0, 0, 0, 0, 0, 1}));
  // The aggregate line has to come first; it is not searched for further down.
  EXPECT_EQ(qga::parse_cpu_stat("cpu0 1 2 3\ncpu 1 2 3\n"), std::nullopt);
  EXPECT_EQ(qga::parse_cpu_stat("intr 1\n"), std::nullopt);
  EXPECT_EQ(qga::parse_cpu_stat(""), std::nullopt);
}

// The numbers may not be gathered across lines: in the third case "0.59" stands on the second
// line, so the first one is a number short. A single unreadable number refuses all three.
TEST(ParseLoadavg, NeedsThreeNumbersOnTheFirstLine) {
  EXPECT_EQ(qga::parse_loadavg("0.52 0.58 0.59 1/412 12345\n"), (qga::LoadAvg{0.52, 0.58, 0.59}));
  EXPECT_EQ(qga::parse_loadavg("1 2 3\r\n"), (qga::LoadAvg{1, 2, 3}));
  EXPECT_EQ(qga::parse_loadavg("0.52 0.58\n0.59\n"), std::nullopt);
  EXPECT_EQ(qga::parse_loadavg("0.52 x 0.59\n"), std::nullopt);
  EXPECT_EQ(qga::parse_loadavg(""), std::nullopt);
}

// Fractions are cut off, not rounded: 12345.67 gives 12345. Negative and NaN values become 0 and
// huge ones the largest 64-bit value, whereas text that is no number at all gives nothing.
TEST(ParseUptime, GivesWholeSeconds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"12345.67 54321.00\n", 12345},
      {"7\n", 7},
      {"-3.5 1\n", 0},
      {"nan 1\n", 0},
      {"1e30 1\n", std::numeric_limits<std::uint64_t>::max()},
      {"\n", std::nullopt},
      {"abc 1\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qga::parse_uptime(c.text), c.want) << c.text;
}

TEST(BusyPct, MeasuresNonIdleTicksBetweenSamples) {
  qga::CpuStat earlier{100, 0, 100, 500, 100, 0, 0, 0, 2};
  // No ticks passed between equal samples, so the answer must come before the division by the
  // difference.
  EXPECT_EQ(earlier.busy_pct_over(earlier), 0.0);

  // 100 more ticks, 25 of them idle or iowait.
  qga::CpuStat later{150, 10, 115, 520, 105, 0, 0, 0, 2};
  // The totals are 800 and 900, idle plus iowait 600 and 625: 100 ticks passed, 25 of them idle,
  // which leaves 75 busy.
  EXPECT_DOUBLE_EQ(later.busy_pct_over(earlier), 75.0);

  // A counter reset (smaller total) gives 0.
  EXPECT_EQ(earlier.busy_pct_over(later), 0.0);

  // Idle going backwards counts as no idle: all busy, capped at 100.
  qga::CpuStat odd{300, 0, 100, 400, 100, 0, 0, 0, 2};
  // The total grows from 800 to 900 while idle plus iowait falls from 600 to 500; an unclamped
  // unsigned difference would wrap to a huge idle time.
  EXPECT_DOUBLE_EQ(odd.busy_pct_over(earlier), 100.0);
}

// The same id may come as a number or as text. The text 18446744073709551616 is one past the
// 64-bit range and must be refused rather than wrapped; 12345.0 is refused because JSON reads it
// as floating point, even though its value is whole.
TEST(SyncReplyId, AcceptsUnsignedIntegersAndDigitTexts) {
  struct Case {
    json reply;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {json::parse(R"({"return": 12345})"), 12345},
      {json::parse(R"({"return": "12345"})"), 12345},
      {json::parse(R"({"return": "+12345"})"), 12345},
      {json::parse(R"({"return": 18446744073709551615})"), 18446744073709551615ull},
      {json::parse(R"({"return": "18446744073709551616"})"), std::nullopt},
      {json::parse(R"({"return": "-12345"})"), std::nullopt},
      {json::parse(R"({"return": ""})"), std::nullopt},
      {json::parse(R"({"return": "+"})"), std::nullopt},
      {json::parse(R"({"return": " 1"})"), std::nullopt},
      {json::parse(R"({"return": -12345})"), std::nullopt},
      {json::parse(R"({"return": 12345.0})"), std::nullopt},
      {json::parse(R"({"return": [1]})"), std::nullopt},
      {json::parse(R"({"error": {"class": "GenericError"}})"), std::nullopt},
      {json::parse(R"(12345)"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qga::sync_reply_id(c.reply), c.want) << c.reply.dump();
}

// Decoding is strict: missing padding, the URL alphabet's "_", padding in the middle, two joined
// texts and a trailing line feed each give nothing instead of a partial result. Empty text is
// valid and decodes to an empty string.
TEST(DecodeBase64, StandardAlphabetWithPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGk/", "hi?"},
      {"aA==", "h"},
      {"+/+/", "\xfb\xff\xbf"},
      {"aGk", std::nullopt},
      {"aGk_", std::nullopt},
      {"aG=k", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"aB==", std::nullopt},  // stray bits after the last byte
      {"aGk=\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qga::decode_base64(c.text), c.want) << c.text;
}

TEST(FsInfo, SkipsEntriesWithoutMountPointOrTypeAndKeepsOrder) {
  // Mount point and type are required, the rest has defaults: the number 3 is no text, so that
  // name becomes "?", and the sizes -1 and "7" both become 0.
  auto reply = json::parse(R"({"return": [
    {"name": "vda2", "mountpoint": "/", "type": "btrfs", "used-bytes": 10, "total-bytes": 100},
    {"mountpoint": "/boot", "type": "vfat", "used-bytes": -1, "total-bytes": "7"},
    {"name": "vdb", "mountpoint": "/var"},
    {"name": "vdc", "type": "ext4"},
    {"name": 3, "mountpoint": "/data", "type": "ext4", "total-bytes": 5}
  ]})");
  std::vector<qga::Filesystem> want = {
      {"vda2", "/", "btrfs", 10, 100},
      {"?", "/boot", "vfat", 0, 0},
      {"?", "/data", "ext4", 0, 5},
  };
  EXPECT_EQ(qga::fs_info(reply), want);
  // A "return" that is not an array and an error reply both give an empty list, so callers cannot
  // tell them from a guest without file systems.
  EXPECT_TRUE(qga::fs_info(json::parse(R"({"return": {}})")).empty());
  EXPECT_TRUE(qga::fs_info(json::parse(R"({"error": {}})")).empty());
}

TEST(OsInfo, TakesTextMembersWheneverThereIsAReturn) {
  auto full = qga::os_info(json::parse(R"({"return": {"kernel-release": "6.1", "kernel-version": "#1 SMP",
      "machine": "x86_64", "name": "Lunaric OS", "pretty-name": "Lunaric OS 3", "version": 3, "id": "lunaric"}})"));
  ASSERT_TRUE(full);
  // The numeric version 3 is dropped on its own; a member of the wrong type does not spoil its
  // neighbours.
  EXPECT_EQ(*full, (qga::OsInfo{"6.1", "#1 SMP", "x86_64", "Lunaric OS", "Lunaric OS 3", std::nullopt, "lunaric"}));
  // A null "return" is still a return: the result is present with all members empty, unlike the
  // error reply below.
  EXPECT_EQ(qga::os_info(json::parse(R"({"return": null})")), qga::OsInfo{});
  EXPECT_EQ(qga::os_info(json::parse(R"({"error": {"desc": "x"}})")), std::nullopt);
}

TEST(NetworkInterfaces, KeepsAddressedInterfacesOtherThanLoopback) {
  auto reply = json::parse(R"({"return": [
    {"name": "lo", "ip-addresses": [{"ip-address": "127.0.0.1", "ip-address-type": "ipv4", "prefix": 8}]},
    {"name": "eth0", "hardware-address": "52:54:00:12:34:56", "ip-addresses": [
      {"ip-address": "10.0.2.15", "ip-address-type": "ipv4", "prefix": 24},
      {"ip-address": "fe80::1", "ip-address-type": "ipv6", "prefix": 64},
      {"ip-address": "x", "ip-address-type": "ipx"},
      {"ip-address-type": "ipv4"}]},
    {"name": "eth1", "hardware-address": "52:54:00:00:00:01"},
    {"name": "eth2", "ip-addresses": [{"ip-address": "1.2.3.4", "ip-address-type": "ipx"}]},
    {"hardware-address": 7, "ip-addresses": [{"ip-address": "fd00::2", "ip-address-type": "ipv6"}]},
    "junk"
  ]})");
  // The address entry without text is kept as "" and the "ipx" ones are ignored, which leaves eth2
  // with nothing and drops it like eth1. An interface without a name stays as long as it has an
  // address.
  std::vector<qga::NetworkInterface> want = {
      {"eth0", "52:54:00:12:34:56", {"10.0.2.15", ""}, {"fe80::1"}},
      {"", std::nullopt, {}, {"fd00::2"}},
  };
  EXPECT_EQ(qga::network_interfaces(reply), want);
  EXPECT_TRUE(qga::network_interfaces(json::parse(R"({"error": {}})")).empty());
}

TEST(RandU32, VariesWithTheClock) {
  // The generator's output feeds the odd sync id; it must vary between calls
  // made at different instants.
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 50; ++i) seen.insert(qga::rand_u32());
  // Asks for just two different values in fifty calls, because calls that see the same clock
  // reading give the same number.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
