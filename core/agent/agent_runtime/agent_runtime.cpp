/*
 * Finds a staged Node.js executable and its runtime directory by trying places in a fixed order,
 * and keeps the outcome in one process-wide cell. Control runs from init through resolve_with and
 * runtime_in to node_in_dir; a place that fails a test gives an empty optional and the search
 * moves on. get reads just the cell, so it gives nothing until init has run. entry and
 * read_manifest go to the disk at each call, so their answers can change while the stored paths
 * stay the same.
 */
#include "core/agent/agent_runtime/agent_runtime.hpp"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/foundation/base/file.hpp"
#include "core/foundation/base/text.hpp"
#include "core/foundation/json/error.hpp"
#include "core/foundation/json/parse.hpp"
#include "core/foundation/rt/once_cell.hpp"

namespace core::agent_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestMax = std::size_t{64} << 10;

// The node executable's names, in the order tried (the same on every host).
constexpr std::array<std::string_view, 5> kNodeNames = {
    "lunaric-node",
    "lunaric-node-aarch64-apple-darwin",
    "lunaric-node-x86_64-apple-darwin",
    "lunaric-node-x86_64-unknown-linux-gnu",
    "lunaric-node-aarch64-unknown-linux-gnu",
};

// The file's own type and mode (a symbolic link is itself, not its target).
std::optional<mode_t> own_mode(const fs::path& p) {
  // An lstat failure of whatever cause, such as a missing file or an unsearchable parent, counts
  // as absent.
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

bool is_own_regular_file(const fs::path& p) {
  const auto mode = own_mode(p);
  return mode && S_ISREG(*mode);
}

bool is_own_directory(const fs::path& p) {
  const auto mode = own_mode(p);
  return mode && S_ISDIR(*mode);
}

// One execute bit is enough: mode 0610 passes by the group bit, 0644 fails. Whether this process
// may run the file is not asked.
bool is_own_executable(const fs::path& p) {
  const auto mode = own_mode(p);
  return mode && S_ISREG(*mode) && (*mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Only plain names: no root, no "..", no "." in front ("a/./b" and "a//b" are
// still plain, as the path means a/b).
bool is_plain_relative(std::string_view entry) {
  // Joining an absolute path with operator/ drops the left side, so entry would lose
  // root/node_modules without this test.
  if (entry.starts_with('/')) return false;
  bool first = true;
  while (true) {
    const auto slash = entry.find('/');
    const std::string_view part = entry.substr(0, slash);
    if (part == "..") return false;
    // For "a/./b" the part "a" has cleared first, so the dot passes; in "./a" it is still set. An
    // empty entry returns true here and fails later in entry, where node_modules is a directory.
    if (part == "." && first) return false;
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) return true;
    entry.remove_prefix(slash + 1);
  }
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// The process-wide result of init: unset until then, then fixed.
rt::OnceCell<std::optional<BundledRuntime>>& cell() {
  // The inner optional keeps a search that found nothing apart from no search yet, so a failed
  // search is not repeated.
  static rt::OnceCell<std::optional<BundledRuntime>> c;
  return c;
}

}  // namespace

std::optional<fs::path> BundledRuntime::entry(std::string_view relative) const {
  if (!is_plain_relative(relative)) return std::nullopt;
  fs::path candidate = root / "node_modules" / fs::path(relative);
  if (!is_own_regular_file(candidate)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> node_in_dir(const fs::path& dir) {
  for (auto name : kNodeNames) {
    fs::path candidate = dir / name;
    if (is_own_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<BundledRuntime> runtime_in(const fs::path& node_dir, const fs::path& runtime_dir) {
  auto node = node_in_dir(node_dir);
  if (!node) return std::nullopt;
  // lstat declines to follow just the last component, so each level needs its own test: with
  // runtime_dir a link, its node_modules and manifest.json would still pass.
  if (!is_own_directory(runtime_dir) || !is_own_directory(runtime_dir / "node_modules") ||
      !is_own_regular_file(runtime_dir / "manifest.json"))
    return std::nullopt;
  return BundledRuntime{std::move(*node), runtime_dir};
}

std::optional<BundledRuntime> resolve_with(const std::optional<fs::path>& executable,
                                           const std::optional<fs::path>& resource_dir) {
  std::optional<fs::path> exe_dir;
  // A bare name such as "prog" has no parent path and leaves exe_dir empty, which skips the bundle
  // and the place beside the executable.
  if (executable && executable->has_parent_path()) exe_dir = executable->parent_path();

  // Inside an application bundle: .../Contents/MacOS/<program>.
  if (exe_dir && exe_dir->filename() == "MacOS") {
    const fs::path contents = exe_dir->parent_path();
    const fs::path runtime_dir = contents / "Resources" / "agent-runtime";
    if (auto r = runtime_in(contents / "Helpers" / "NodeRuntime.app" / "Contents" / "MacOS", runtime_dir)) return r;
    if (auto r = runtime_in(*exe_dir, runtime_dir)) return r;
  }
  // Also reached from a bundle whose two attempts failed.
  if (resource_dir) {
    const fs::path runtime_dir = *resource_dir / "agent-runtime";
    if (auto r = runtime_in(*resource_dir, runtime_dir)) return r;
    if (auto r = runtime_in(*resource_dir / "binaries", runtime_dir)) return r;
    if (exe_dir)
      if (auto r = runtime_in(*exe_dir, runtime_dir)) return r;
  }
  return std::nullopt;
}

std::optional<BundledRuntime> init(const std::optional<fs::path>& resource_dir) {
  return cell().get_or_init([&] { return resolve_with(running_executable(), resource_dir); });
}

// Flattens two levels: an unset cell and a stored empty result both come out as an empty optional.
std::optional<BundledRuntime> get() { return cell().get().value_or(std::nullopt); }

std::string startup_message(const std::optional<BundledRuntime>& runtime) {
  if (!runtime) return "agent runtime: no bundled runtime staged; local adapters fall back to npx";
  return fmt::format("agent runtime: bundled node at {}", path_text(runtime->node_path));
}

RuntimeManifest read_manifest(const BundledRuntime& runtime) {
  RuntimeManifest manifest;
  auto bytes = file::read_file(runtime.root / "manifest.json", kManifestMax);
  if (!bytes) return manifest;
  nlohmann::json value;
  try {
    value = json::parse(*bytes);
  } catch (const json::Error&) {
    return manifest;
  }
  if (!value.is_object()) return manifest;
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    // Tested before get, which would throw for a value such as 22; a wrong type loses that member
    // and leaves the other.
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  manifest.node_version = text_member("node_version");
  manifest.adapter_version = text_member("adapter_version");
  return manifest;
}

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

}  // namespace core::agent_runtime
