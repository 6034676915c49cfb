/*
 * Turns a list of candidate directories into one program path, by two routes. The asynchronous
 * route, select_cli_source, runs inspect_cli_env to gather installs and their versions into a
 * report, lets choose_source map that report to a path, and offers the path to EFFECTIVE_CLI. The
 * synchronous route, resolve_lunaric_cli, starts no program and prefers what the first route
 * stored, so its answer can differ before and after a selection. Both read the override first and
 * share cli_candidate_dirs and bundled_sidecar, so a change to the directory order alters both.
 */
#include "projects/projects/cli_locator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "services/settings/settings.hpp"
#include "core/updates/updates/version.hpp"

namespace app::projects {

namespace fs = std::filesystem;
namespace rt = core::rt;
namespace updates = core::updates;

core::rt::OnceCell<fs::path> EFFECTIVE_CLI;

namespace {

// The stored value is itself optional, so a search that found nothing is remembered too; a sidecar
// placed beside the executable later is not noticed by this process.
core::rt::OnceCell<std::optional<fs::path>> NEAR_EXE;

constexpr const char* kCliName = "lunaric";
// Tried in this order without regard to the host's architecture: where a directory holds several
// suffixed copies, the earliest listed executable one is taken.
constexpr const char* kTargetTriples[] = {
    "aarch64-apple-darwin",
    "x86_64-apple-darwin",
    "x86_64-unknown-linux-gnu",
    "aarch64-unknown-linux-gnu",
};
// The executable's directory and its five nearest ancestors.
constexpr int kDevTreeLevels = 6;


// Symbolic links followed; the permissions play no part.
bool is_file_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_executable_file(const fs::path& p) {
  struct stat st;
  // One execute bit of the three is enough, so a true result does not prove that the current user
  // may run the file. A failing stat, as for a missing file or a dangling link, counts as no.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

// The installs to ask, in discovery order: each candidate that is a regular
// file, without a second entry for a file already reached another way.
std::vector<fs::path> find_installs() {
  // `seen` holds resolved paths for comparison, while `found` keeps the paths as first reached,
  // which are the ones reported and run.
  std::vector<fs::path> seen, found;
  for (const auto& dir : cli_candidate_dirs()) {
    fs::path candidate = dir / kCliName;
    if (!is_file_following_links(candidate)) continue;
    std::error_code ec;
    fs::path key = fs::canonical(candidate, ec);
    // A path that cannot be resolved is compared by its own spelling rather than dropped.
    if (ec) key = candidate;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    found.push_back(std::move(candidate));
  }
  return found;
}

std::optional<fs::path> bundled_sidecar(const AppHandle* app) {
  return app ? resolve_bundled_sidecar(*app) : bundled_sidecar_near_exe();
}

// The development layout: the first of the executable's directory and its
// ancestors that holds "src-vorel/binaries" decides, found or not.
std::optional<fs::path> sidecar_in_dev_tree(const std::optional<fs::path>& exe) {
  if (!exe) return std::nullopt;
  fs::path dir = exe->parent_path();
  // For /a/b/c/d/e/f/app the directories tried run from /a/b/c/d/e/f at level 0 up to /a at level
  // 5; the root is not reached.
  for (int level = 0; level < kDevTreeLevels && !dir.empty(); ++level) {
    fs::path binaries = dir / "src-vorel" / "binaries";
    std::error_code ec;
    if (fs::is_directory(binaries, ec)) return sidecar_in_dir(binaries);
    // The parent of "/" is "/" again, so without this the remaining levels would test the root
    // repeatedly.
    if (!dir.has_relative_path()) break;  // the root has no ancestors
    dir = dir.parent_path();
  }
  return std::nullopt;
}

CliSource choose_source(const CliEnvReport& report) {
  switch (report.kind) {
    case CliEnvKind::System:
    case CliEnvKind::Configured:
      // The dereference relies on inspect_cli_env setting `path` for every kind except Missing.
      return {CliSource::Kind::Path, *report.path};
    case CliEnvKind::Bundled:
      return {CliSource::Kind::Bundled, *report.path};
    case CliEnvKind::Missing:
      break;
  }
  // Every install is outdated or unreadable, or there is none: the failures
  // show when the program is started.
  return {CliSource::Kind::Path, report.installs.empty() ? fs::path(kCliName) : report.installs.front().path};
}

}  // namespace

fs::path dirs_like_home() {
  const char* home = std::getenv("HOME");
  // An empty HOME fails here as well, because its first character is the terminator.
  if (home && home[0] == '/') return home;
  return "/";
}

std::vector<fs::path> cli_candidate_dirs() {
  fs::path home = dirs_like_home();
  std::vector<fs::path> dirs = {home / ".cargo/bin", home / ".local/bin", "/opt/homebrew/bin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      auto colon = rest.find(':');
      // With no colon left, find gives npos and substr takes the whole rest. "/a::rel:" yields
      // "/a", "", "rel" and "", and a PATH that is set but empty yields one empty entry.
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::optional<fs::path> sidecar_in_dir(const fs::path& dir) {
  if (auto plain = dir / kCliName; is_executable_file(plain)) return plain;
  for (const char* triple : kTargetTriples)
    if (auto named = dir / (std::string(kCliName) + "-" + triple); is_executable_file(named)) return named;
  return std::nullopt;
}

std::optional<fs::path> sidecar_beside(const std::optional<fs::path>& exe) {
  // A bare file name has an empty parent, which would otherwise turn the search towards the
  // working directory.
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  auto found = sidecar_in_dir(exe->parent_path());
  if (!found) return std::nullopt;
  // The application never takes itself for the CLI.
  std::error_code ec_found, ec_exe;
  auto canonical_found = fs::canonical(*found, ec_found);
  auto canonical_exe = fs::canonical(*exe, ec_exe);
  // Comparing resolved paths also catches the executable reached through a link. If either path
  // cannot be resolved, the sidecar is kept.
  if (!ec_found && !ec_exe && canonical_found == canonical_exe) return std::nullopt;
  return found;
}

std::optional<fs::path> compute_bundled_sidecar_near_exe() { return sidecar_beside(running_executable()); }

std::optional<fs::path> bundled_sidecar_near_exe() { return NEAR_EXE.get_or_init(compute_bundled_sidecar_near_exe); }

std::optional<fs::path> resolve_bundled_sidecar(const AppHandle& app) {
  // Only this first step is cached; the resource directory and the development tree are checked
  // again on each call.
  if (auto near = bundled_sidecar_near_exe()) return near;
  if (auto resources = app.resource_dir())
    if (auto found = sidecar_in_dir(*resources / "binaries")) return found;
  return sidecar_in_dev_tree(app.executable_path());
}

std::optional<fs::path> locate_lunaric_binary() {
  for (const auto& dir : cli_candidate_dirs())
    if (auto candidate = dir / kCliName; is_file_following_links(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> resolve_lunaric_cli(const AppHandle* app) {
  if (auto configured = app::settings::read_cli_binary_override()) return configured;
  // Once the cell is filled, the two searches below are no longer reached, even if the stored file
  // has since gone.
  if (auto effective = EFFECTIVE_CLI.get()) return effective;
  if (auto located = locate_lunaric_binary()) return located;
  return bundled_sidecar(app);
}

// `app` is a raw pointer used after several suspension points, so a non-null handle must outlive
// the task.
rt::Task<CliEnvReport> inspect_cli_env(const AppHandle* app) {
  CliEnvReport report;

  if (auto configured = co_await rt::spawn_blocking(app::settings::read_cli_binary_override)) {
    // The user's choice stands whatever its version; nothing else is looked at.
    auto read = co_await updates::parse_cli_version(*configured);
    report.path = *configured;
    if (read.ok()) report.version = read.version();
    report.kind = CliEnvKind::Configured;
    co_return report;
  }

  // One install at a time, each to completion.
  std::vector<fs::path> found = co_await rt::spawn_blocking(find_installs);
  for (auto& path : found) {
    SystemCli install;
    install.path = std::move(path);
    auto read = co_await updates::parse_cli_version(install.path);
    if (read.ok()) {
      install.version = read.version();
      install.meets_minimum = updates::compare_semver(read.version(), kMinCliVersion) >= 0;
    } else {
      install.error = read.error();
    }
    report.installs.push_back(std::move(install));
  }
  report.multiple = report.installs.size() >= 2;
  // An install whose version could not be read is not counted as outdated; it only carries its
  // error.
  report.has_outdated = std::any_of(report.installs.begin(), report.installs.end(),
                                    [](const SystemCli& i) { return i.version && !i.meets_minimum; });

  // The first that meets the minimum in discovery order, not the newest.
  auto usable =
      std::find_if(report.installs.begin(), report.installs.end(), [](const SystemCli& i) { return i.meets_minimum; });
  if (usable != report.installs.end()) {
    // `usable` points into report.installs, so the mark lands on the reported entry itself.
    usable->in_use = true;
    report.path = usable->path;
    report.version = usable->version;
    report.kind = CliEnvKind::System;
    co_return report;
  }

  report.outdated_fallback = report.has_outdated;
  if (auto sidecar = co_await rt::spawn_blocking([app] { return bundled_sidecar(app); })) {
    // The sidecar is not held to the minimum: its version is only reported, and a failed read
    // still leaves the kind as Bundled.
    auto read = co_await updates::parse_cli_version(*sidecar);
    report.path = *sidecar;
    if (read.ok()) report.version = read.version();
    report.kind = CliEnvKind::Bundled;
    co_return report;
  }
  report.kind = CliEnvKind::Missing;
  co_return report;
}

rt::Task<std::pair<CliSource, CliEnvReport>> select_cli_source(const AppHandle* app) {
  CliEnvReport report = co_await inspect_cli_env(app);
  CliSource source = choose_source(report);
  EFFECTIVE_CLI.set(source.path);  // a later call leaves the first choice in place
  co_return std::pair{std::move(source), std::move(report)};
}

}  // namespace app::projects
