// Keeps the projects catalogue current: watches the projects root and every
// external project directory recursively (tree_watch.hpp) and rescans the
// catalogue once per burst of changes, kDebounce after the burst's first
// change; changes that arrive during a rescan make one more rescan after it.
//
//   auto watcher = ProjectsWatcher::create(catalog);
//   rt::spawn(watcher->run_debounce_loop());          // once
//   co_await watcher->set_paths(root, externals);     // re-arms when needed, then rescans
//
// `set_paths` with the paths it already has does nothing, unless a path
// that could not be watched has since become a directory. Problems are
// written on standard error with the prefix "[lunaric-desktop] ":
//   "projects watcher: backend init failed: {}"
//   "projects watcher: failed to watch {}: {}"
//   "projects watcher: no paths could be watched; keeping the existing watcher"
// Paths compare component by component: "/a/b/", "/a//b" and "/a/./b" are
// one path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/projects/projects/catalog.hpp"
#include "core/projects/projects/tree_watch.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"

namespace core::projects {

inline constexpr rt::Duration kDebounce = std::chrono::milliseconds(250);

// The path without empty and "." components after the first.
std::filesystem::path comparable_path(const std::filesystem::path& path);

// The root (when given) and every external path, whether they exist or not.
std::set<std::filesystem::path> requested_paths(const std::optional<std::filesystem::path>& root,
                                                const std::vector<std::filesystem::path>& externals);
// The same, keeping only existing directories (links followed).
std::set<std::filesystem::path> watchable(const std::optional<std::filesystem::path>& root,
                                          const std::vector<std::filesystem::path>& externals);

class ProjectsWatcher : public std::enable_shared_from_this<ProjectsWatcher> {
 public:
  static std::shared_ptr<ProjectsWatcher> create(std::shared_ptr<ProjectsCatalog> catalog);

  // Re-arms the watch when the paths changed (or a missing one appeared),
  // then rescans the catalogue and waits for it. Never fails.
  rt::Task<void> set_paths(std::optional<std::filesystem::path> root, std::vector<std::filesystem::path> externals);

  // The debounce task, for the life of the process. A second call throws
  // core::Error "run_debounce_loop called more than once".
  rt::Task<void> run_debounce_loop();

  // Stops watching for good (the watch's thread ends); later set_paths
  // calls still rescan but watch nothing. Blocks briefly; for the exit.
  void close();

  const std::shared_ptr<ProjectsCatalog>& catalog() const { return catalog_; }

  explicit ProjectsWatcher(std::shared_ptr<ProjectsCatalog> catalog);

 private:
  std::shared_ptr<ProjectsCatalog> catalog_;
  // The change signals: a counter the watch threads raise.
  std::shared_ptr<rt::Watch<std::uint64_t>> signals_;
  std::atomic<bool> debounce_started_{false};

  std::mutex watch_mu_;  // held only to swap the watch
  std::unique_ptr<TreeWatch> watch_;
  bool closed_ = false;

  rt::AsyncMutex state_mu_;
  // Guarded by state_mu_.
  std::optional<std::filesystem::path> root_;
  std::vector<std::filesystem::path> externals_;
  std::set<std::filesystem::path> watched_;
};

}  // namespace core::projects
