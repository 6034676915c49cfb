/*
 * Finds out how many CPUs this process may use and how much memory the machine has, from the
 * scheduler and from files under /proc. snapshot gathers both; logical_cpus starts from the
 * affinity mask and lowers the count to the tightest cgroup v2 quota on the way from the mount
 * point down to the process's own group. The parsing functions take text, and the file reading
 * stays in the callers and in cgroup_cpu_limit. A value that cannot be determined becomes an empty
 * optional, not an error.
 */
#include "core/services/host_info/host_info.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/object_writer.hpp"

namespace core::host_info {

namespace {

// /proc and cgroup files are small; anything larger is not what we expect.
constexpr std::size_t kProcFileMax = 1 << 20;

// ASCII digits with at most one leading "+", in range.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  // from_chars does not accept a plus sign, so it is taken off first. Just one is removed: "+12"
  // gives 12, while "++12" and a lone "+" give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Reached with digits only, so what can still fail here is a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `f` with each line of `text` ("\n" ends a line, a "\r" before it is
// dropped) until it returns true.
template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Text after the last line feed still counts as a line, but a closing line feed does not add
    // an empty one. The lines are views into the caller's text.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (f(line)) return;
  }
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape_octal(std::string_view field) {
  auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "\040" becomes 0 x 64 + 4 x 8 + 0 = 32, a blank. A backslash without three octal digits
    // after it is copied unchanged.
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // A run of blanks produces no empty fields. The views point into the given line and must not
    // outlive it.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> affinity_cpu_count() {
  struct Free {
    void operator()(cpu_set_t* s) const { CPU_FREE(s); }
  };
  // The kernel answers EINVAL when the buffer is smaller than its own CPU mask, so the size
  // doubles from 1,024 until the call succeeds or 4,194,304 has been tried.
  for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
    std::unique_ptr<cpu_set_t, Free> set(CPU_ALLOC(cpus));
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    // The _S macros and the system call take the size in bytes, not the number of CPUs.
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      int count = CPU_COUNT_S(size, set.get());
      if (count <= 0) return std::nullopt;
      return static_cast<std::uint32_t>(count);
    }
    if (errno != EINVAL) return std::nullopt;  // EINVAL: the kernel's mask is larger
  }
  return std::nullopt;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const HostInfo& info) {
  json::ObjectWriter(j).member("logical_cpus", info.logical_cpus).member("total_memory_mib", info.total_memory_mib);
}

std::optional<std::uint64_t> total_memory_mib_from_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> result;
  for_each_line(meminfo, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return false;
    std::string_view rest = text::trim_white_space(line.substr(9));
    while (rest.ends_with("kB")) rest.remove_suffix(2);
    rest = text::trim_white_space(rest);
    // "MemTotal: 16384000 kB" gives 16384000 / 1024 = 16000; fractions are dropped. If the number
    // cannot be read, the result stays empty and the search still ends.
    if (auto kib = decimal_u64(rest)) result = *kib / 1024;
    return true;  // the first such line decides
  });
  return result;
}

std::optional<std::uint32_t> cpu_max_limit(std::string_view cpu_max) {
  auto fields = split_spaces(text::trim_white_space(cpu_max));
  // A quota of "max" means no limit, which callers see as an empty result, the same as malformed
  // text.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = decimal_u64(fields[0]);
  auto period = decimal_u64(fields[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up without adding quota and period, a sum that could overflow. "150000 100000" gives 1
  // + 1 = 2 CPUs and "50000 100000" gives 1; the clamp turns a quota of 0 into 1.
  std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cpus, 1, UINT32_MAX));
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  std::optional<std::string> path;
  for_each_line(proc_self_cgroup, [&](std::string_view line) {
    // The cgroup v2 entry has hierarchy number 0 and no controller names; lines of v1 hierarchies
    // are skipped.
    if (!line.starts_with("0::")) return false;
    path = std::string(line.substr(3));
    return true;
  });
  return path;
}

std::optional<Cgroup2Mount> cgroup2_mount(std::string_view mountinfo) {
  std::optional<Cgroup2Mount> mount;
  for_each_line(mountinfo, [&](std::string_view line) {
    auto fields = split_spaces(line);
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so the type is located by the dash. Six fields must
    // come before it and the type after it, which keeps the indexes used below in range.
    if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 2) return false;
    if (*(dash + 1) != "cgroup2") return false;
    // Decoded after the split: an escaped blank turned back earlier would break the path into two
    // fields.
    mount = Cgroup2Mount{unescape_octal(fields[3]), unescape_octal(fields[4])};
    return true;
  });
  return mount;
}

std::optional<std::uint32_t> cgroup_cpu_limit(const Cgroup2Mount& mount, std::string_view cgroup_path) {
  // The cgroup's path relative to the mount's root.
  std::string_view root = mount.root;
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (root != "/") {
    if (!cgroup_path.starts_with(root)) return std::nullopt;
    cgroup_path.remove_prefix(root.size());
    // A match must end at a path boundary. With root "/a", the path "/a/b" leaves "/b", whereas
    // "/ab" leaves "b" and is refused.
    if (!cgroup_path.empty() && !cgroup_path.starts_with('/')) return std::nullopt;
  }
  std::optional<std::uint32_t> limit;
  auto consider = [&](const std::filesystem::path& dir) {
    auto text = file::read_file(dir / "cpu.max", kProcFileMax);
    if (!text) return;
    // The quota of a parent group binds its children as well, so the smallest on the way down
    // counts. A level without a readable cpu.max is passed over.
    if (auto cpus = cpu_max_limit(*text); cpus && (!limit || *cpus < *limit)) limit = cpus;
  };
  std::filesystem::path dir = mount.mount_point;
  consider(dir);
  // The leading slash has to go, because appending an absolute path would replace dir instead of
  // extending it.
  for (const auto& part : std::filesystem::path(cgroup_path).relative_path()) {
    if (part.empty() || part == ".") continue;
    // The group lies outside what this mount shows, so limits already collected are discarded too.
    if (part == "..") return std::nullopt;
    dir /= part;
    consider(dir);
  }
  return limit;
}

std::optional<std::uint32_t> logical_cpus() {
  auto cpus = affinity_cpu_count();
  if (!cpus) return std::nullopt;
  auto cgroups = file::read_file("/proc/self/cgroup", kProcFileMax);
  auto mounts = file::read_file("/proc/self/mountinfo", kProcFileMax);
  // From here on the affinity count is a sufficient answer: trouble with the cgroup files means no
  // quota, not no result.
  if (!cgroups || !mounts) return cpus;
  auto path = cgroup_v2_path(*cgroups);
  auto mount = cgroup2_mount(*mounts);
  if (!path || !mount) return cpus;
  // A quota can only lower the count: 8 CPUs with a quota of 2 give 2, and with a quota of 16 they
  // remain 8.
  if (auto quota = cgroup_cpu_limit(*mount, *path); quota && *quota < *cpus) return quota;
  return cpus;
}

HostInfo snapshot() {
  HostInfo info;
  info.logical_cpus = logical_cpus();
  if (auto meminfo = file::read_file("/proc/meminfo", kProcFileMax))
    info.total_memory_mib = total_memory_mib_from_meminfo(*meminfo);
  return info;
}

}  // namespace core::host_info
