/*
 * Checks the host capacity code mostly through tables that pair an input with the optional it must
 * give, where nullopt means that no value may be made up. The parsers of /proc and cgroup text get
 * literal strings, and the quota walk runs over a made-up cgroup tree in a temporary directory.
 * The snapshot test measures the real machine, so it checks bounds instead of exact numbers. Table
 * loops print the input beside a mismatch, which tells the rows apart.
 */
#include "core/services/host_info/host_info.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace core::host_info {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Division rounds down, so 1023 kB is 0 MiB, a value and not an absence. "2048kBkB" reads because
// the units are stripped back to back, while "2048 kB kB" leaves "2048 kB" after one strip and the
// trim, and that is no number. The largest 64-bit count, 18446744073709551615 kB, still reads; one
// more overflows and gives nothing.
TEST(TotalMemoryMib, TheFirstMemTotalLineDecides) {
  struct Case {
    std::string meminfo;
    std::optional<std::uint64_t> mib;
  } cases[] = {
      {"MemTotal:       16318464 kB\nMemFree:         1034344 kB\n", 15936},
      {"MemTotal:           1023 kB\n", 0},
      {"MemTotal:           1024 kB", 1},  // no line feed at the end
      {"MemFree: 5 kB\r\nMemTotal: 2048 kB\r\n", 2},
      {"MemTotal: +2048 kB\n", 2},
      {"MemTotal: 2048\n", 2},
      {"MemTotal: 2048kBkB\n", 2},
      {"MemTotal:\u00a02048 kB\u3000\n", 2},
      {"MemTotal: 18446744073709551615 kB\n", 18014398509481983u},
      {"MemTotal: 18446744073709551616 kB\n", std::nullopt},  // overflow
      {"MemTotal: 2048 kB kB\n", std::nullopt},
      {"MemTotal: 2048 MB\n", std::nullopt},
      {"MemTotal: 2 048 kB\n", std::nullopt},
      {"MemTotal: -2048 kB\n", std::nullopt},
      {"MemTotal: ++2048 kB\n", std::nullopt},
      {"MemTotal: kB\n", std::nullopt},
      {"MemTotal:\n", std::nullopt},
      {"MemTotal: many\nMemTotal: 2048 kB\n", std::nullopt},  // the first line decides
      {"MemTotal: 1024 kB\nMemTotal: 2048 kB\n", 1},
      {" MemTotal: 2048 kB\n", std::nullopt},
      {"MemTotal : 2048 kB\n", std::nullopt},
      {"memtotal: 2048 kB\n", std::nullopt},
      {"MemFree: 2048 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(total_memory_mib_from_meminfo(c.meminfo), c.mib) << c.meminfo;
}

// A quota of 150000 over a period of 100000 is 1.5 processors and becomes 2, and even 100001
// rounds up to 2. A quota of 0 is raised to 1, but a period of 0 gives nothing since there is no
// quotient to round.
TEST(CpuMaxLimit, RoundsTheQuotaUpToWholeProcessors) {
  struct Case {
    std::string cpu_max;
    std::optional<std::uint32_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"100001 100000", 2},
      {"50000 100000\n", 1},
      {"1 100000\n", 1},
      {"0 100000\n", 1},
      {"100000 0\n", std::nullopt},
      {"100000\n", std::nullopt},
      {"max\n", std::nullopt},
      {"lots 100000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.cpu_max), c.cpus) << c.cpu_max;
}

// On a machine that runs both cgroup versions the "0::" line may follow several version 1 lines,
// whose paths must not be taken instead. Without that line the answer is nothing, not the root
// "/".
TEST(CgroupV2Path, IsTheUnifiedHierarchyLine) {
  EXPECT_EQ(cgroup_v2_path("0::/user.slice/session-2.scope\n"), "/user.slice/session-2.scope");
  EXPECT_EQ(cgroup_v2_path("4:memory:/docker/abc\n1:cpu:/docker/abc\n0::/\n"), "/");
  EXPECT_EQ(cgroup_v2_path("4:memory:/docker/abc\n1:cpu:/docker/abc\n"), std::nullopt);
  EXPECT_EQ(cgroup_v2_path(""), std::nullopt);
}

TEST(Cgroup2Mount, IsTheFirstMountOfTypeCgroup2) {
  // A tmpfs and a version 1 mount come before the cgroup2 one, so a match on the mount path or on
  // the bare prefix "cgroup" would pick the wrong line.
  const std::string hybrid =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // The optional fields before the "-" separator, such as "shared:4", vary in number, so the type
  // has to be found from the separator and not by a fixed column. The kernel writes a space in a
  // path as the octal escape \040, which must be decoded in the root and in the mount point alike.
  struct Case {
    std::string mountinfo;
    std::optional<std::pair<std::string, std::string>> mount;  // root, mount point
  } cases[] = {
      {hybrid, std::pair{"/", "/sys/fs/cgroup/unified"}},
      {"29 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       std::pair{"/", "/sys/fs/cgroup"}},
      {"29 23 0:26 /sub\\040tree /mnt/my\\040cg rw master:1 - cgroup2 none rw\n",
       std::pair{"/sub tree", "/mnt/my cg"}},
      {"32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n", std::nullopt},
      {"29 23 0:26 / /sys/fs/cgroup rw cgroup2 cgroup2 rw\n", std::nullopt},  // no separator
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = cgroup2_mount(c.mountinfo);
    // Cgroup2Mount has no equality operator, so its two members are compared as a pair of strings.
    std::optional<std::pair<std::string, std::string>> pair;
    if (got) pair = std::pair{got->root, got->mount_point.string()};
    EXPECT_EQ(pair, c.mount) << c.mountinfo;
  }
}

// The smallest quota on the way from the hierarchy's root to the cgroup.
TEST(CgroupCpuLimit, TakesTheSmallestQuotaOfTheCgroupAndItsAncestors) {
  // The quotas are 4 processors at /a, none at /a/b and 2 (1.5 rounded up) at /a/b/c. So /a/b
  // inherits 4 from its parent, and /a/b/c takes the smaller of 2 and 4.
  TempDir tmp;
  tmp.write("cg/a/cpu.max", "400000 100000\n");
  tmp.write("cg/a/b/cpu.max", "max 100000\n");
  tmp.write("cg/a/b/c/cpu.max", "150000 100000\n");
  tmp.write("cg/x/cpu.max", "max 100000\n");
  // This cgroup has no cpu.max file, which must count as no quota and not stop the walk.
  fs::create_directories(tmp / "cg/x/y");
  const Cgroup2Mount at_root{"/", tmp / "cg"};
  // With the sub-tree /a mounted, the cgroup /a/b/c is the directory cg/a/b/c, so the root has to
  // be taken off the path first. It must match whole components: /ab begins with the same
  // characters but lies outside.
  const Cgroup2Mount at_a{"/a", tmp / "cg/a"};
  struct Case {
    const Cgroup2Mount* mount;
    std::string path;
    std::optional<std::uint32_t> cpus;
  } cases[] = {
      {&at_root, "/a/b", 4},
      {&at_root, "/a/b/c", 2},
      {&at_root, "/a", 4},
      {&at_root, "/x/y", std::nullopt},
      {&at_root, "/", std::nullopt},
      {&at_root, "/missing/deeper", std::nullopt},
      {&at_root, "/a/../x", std::nullopt},
      {&at_a, "/a/b/c", 2},  // the mount shows the sub-tree /a
      {&at_a, "/a/b", 4},
      {&at_a, "/x", std::nullopt},  // outside the mounted sub-tree
      {&at_a, "/ab", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cgroup_cpu_limit(*c.mount, c.path), c.cpus) << c.mount->root << " " << c.path;
}

TEST(HostInfo, SnapshotMeasuresThisMachine) {
  auto host = snapshot();
  ASSERT_TRUE(host.logical_cpus.has_value());
  cpu_set_t set;
  // Process id 0 means the calling thread.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(*host.logical_cpus, 1u);
  // The mask is an upper bound, because a CPU quota on the machine running the test may lower the
  // count.
  EXPECT_LE(*host.logical_cpus, static_cast<std::uint32_t>(CPU_COUNT(&set)));
  ASSERT_TRUE(host.total_memory_mib.has_value());
  EXPECT_GT(*host.total_memory_mib, 0u);
}

TEST(HostInfo, JsonHasBothFieldsInOrderWithNullForAbsent) {
  // ordered_json keeps insertion order, so comparing the dumped text checks the order of the keys
  // too.
  EXPECT_EQ(nlohmann::ordered_json(HostInfo{8, 15936}).dump(), R"({"logical_cpus":8,"total_memory_mib":15936})");
  EXPECT_EQ(nlohmann::ordered_json(HostInfo{}).dump(), R"({"logical_cpus":null,"total_memory_mib":null})");
}

}  // namespace
}  // namespace core::host_info
