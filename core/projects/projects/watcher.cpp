/*
 * Keeps a file watch on the projects root and the external projects and has the catalogue
 * rescanned when they change. `set_paths` arms a new `TreeWatch`, swaps it in and rescans at once;
 * the watch's own thread then only bumps a counter in `signals_`, which `run_debounce_loop` turns
 * into one rescan per burst. `state_mu_` covers the remembered paths and is held across
 * suspensions, while `watch_mu_` covers just the watch and `closed_`, so `close` need not wait for
 * a `set_paths` in progress.
 */
#include "core/projects/projects/watcher.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/log.hpp"

namespace core::projects {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "lunaric-desktop";

bool same_path(const fs::path& a, const fs::path& b) { return comparable_path(a) == comparable_path(b); }

// Order counts: the same externals in another sequence are a change.
bool same_paths(const std::optional<fs::path>& root_a, const std::vector<fs::path>& ext_a,
                const std::optional<fs::path>& root_b, const std::vector<fs::path>& ext_b) {
  if (root_a.has_value() != root_b.has_value()) return false;
  if (root_a && !same_path(*root_a, *root_b)) return false;
  if (ext_a.size() != ext_b.size()) return false;
  for (std::size_t i = 0; i < ext_a.size(); ++i)
    if (!same_path(ext_a[i], ext_b[i])) return false;
  return true;
}

// The `error_code` overload makes a path that cannot be examined read as no directory instead of
// throwing.
bool is_existing_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// Compares by text alone, without resolving links or `..`. For example `/p/./a/` splits into `/`,
// `p`, `.`, `a` and an empty part, and gives `/p/a`. The first part is kept whatever it is, so
// `./a` and `a` stay different.
fs::path comparable_path(const fs::path& path) {
  fs::path out;
  bool first = true;
  for (const auto& part : path) {
    const bool skip = !first && (part.empty() || part == ".");
    first = false;
    if (!skip) out /= part;
  }
  return out;
}

std::set<fs::path> requested_paths(const std::optional<fs::path>& root, const std::vector<fs::path>& externals) {
  std::set<fs::path> out;
  if (root) out.insert(comparable_path(*root));
  for (const auto& e : externals) out.insert(comparable_path(e));
  return out;
}

std::set<fs::path> watchable(const std::optional<fs::path>& root, const std::vector<fs::path>& externals) {
  std::set<fs::path> out;
  for (const auto& p : requested_paths(root, externals))
    if (is_existing_directory(p)) out.insert(p);
  return out;
}

// `set_paths` and the debounce loop call `shared_from_this`, which throws unless a `shared_ptr`
// owns the object.
std::shared_ptr<ProjectsWatcher> ProjectsWatcher::create(std::shared_ptr<ProjectsCatalog> catalog) {
  return std::make_shared<ProjectsWatcher>(std::move(catalog));
}

ProjectsWatcher::ProjectsWatcher(std::shared_ptr<ProjectsCatalog> catalog)
    : catalog_(std::move(catalog)), signals_(std::make_shared<rt::Watch<std::uint64_t>>(0)) {}

rt::Task<void> ProjectsWatcher::set_paths(std::optional<fs::path> root, std::vector<fs::path> externals) {
  auto self = shared_from_this();
  const std::set<fs::path> requested = requested_paths(root, externals);
  {
    auto held = co_await state_mu_.lock();
    const bool unchanged = same_paths(root_, externals_, root, externals);
    // Everything below may touch the file system: on the blocking pool.
    struct Armed {
      bool skip = false;
      std::unique_ptr<TreeWatch> watch;
      std::set<fs::path> watched;
    };
    // Runs on another thread yet may use `root`, `externals` and `watched_`: this coroutine stays
    // suspended, holding `state_mu_`, until it returns.
    auto arm = [this, unchanged, requested, &root, &externals]() -> Armed {
      Armed out;
      if (unchanged) {
        bool appeared = false;
        // Unchanged paths still need a new watch when one that was missing, or could not be
        // watched, is now a directory, as when the root is created after the first call.
        for (const auto& p : requested) appeared = appeared || (!watched_.contains(p) && is_existing_directory(p));
        if (!appeared) {
          out.skip = true;
          return out;
        }
      }
      const std::set<fs::path> target = watchable(root, externals);
      try {
        // The handler holds the counter and not `this`, so the watch's thread never touches the
        // watcher itself.
        auto signals = signals_;
        out.watch = TreeWatch::create([signals] { signals->send_if_modified([](std::uint64_t& n) {
          ++n;
          return true;
        }); });
      } catch (const std::exception& e) {
        core::log(kLog, "projects watcher: backend init failed: {}", e.what());
        out.skip = true;
        return out;
      }
      for (const auto& p : target) {
        if (auto failure = out.watch->add_recursive(p))
          core::log(kLog, "projects watcher: failed to watch {}: {}", p.string(), *failure);
        else
          out.watched.insert(p);
      }
      // Only for unchanged paths: after a change the old watch covers the wrong places, so even an
      // empty new one replaces it.
      if (unchanged && out.watched.empty() && !watched_.empty()) {
        core::log(kLog, "projects watcher: no paths could be watched; keeping the existing watcher");
        out.watch.reset();
        out.skip = true;
      }
      return out;
    };
    Armed armed = co_await rt::spawn_blocking(arm);
    // A skip leaves the watch and the remembered paths as they were and does no rescan.
    if (armed.skip) co_return;
    std::unique_ptr<TreeWatch> old;
    {
      std::lock_guard lock(watch_mu_);
      // `close` may have run while the new watch was being armed; installing it now would leave a
      // watch that nobody stops.
      if (closed_) armed.watch.reset();
      old = std::exchange(watch_, std::move(armed.watch));
    }
    root_ = root;
    externals_ = externals;
    watched_ = std::move(armed.watched);
    // Stopping the old watch joins its thread: off the runtime's threads.
    auto drop = [old = std::shared_ptr<TreeWatch>(std::move(old))]() mutable { old.reset(); };
    co_await rt::spawn_blocking(drop);
  }
  // Outside the block, so `state_mu_` is free during the scan.
  co_await catalog_->rescan(std::move(root), std::move(externals));
}

rt::Task<void> ProjectsWatcher::run_debounce_loop() {
  if (debounce_started_.exchange(true)) throw core::Error("run_debounce_loop called more than once");
  auto self = shared_from_this();
  auto rx = signals_->subscribe();
  for (;;) {
    auto signal = co_await rx.changed();
    if (!signal) co_return;
    co_await rt::sleep_for(kDebounce);
    // Marks signals that came during the sleep as seen. One that arrives later, even during the
    // rescan, starts another round.
    rx.borrow_and_update();  // the rest of the burst
    std::optional<fs::path> root;
    std::vector<fs::path> externals;
    {
      // Read after the sleep, so the scan uses the latest paths; a `set_paths` still arming is
      // waited for.
      auto held = co_await state_mu_.lock();
      root = root_;
      externals = externals_;
    }
    co_await catalog_->rescan(std::move(root), std::move(externals));
  }
}

void ProjectsWatcher::close() {
  std::unique_ptr<TreeWatch> old;
  {
    std::lock_guard lock(watch_mu_);
    closed_ = true;
    old = std::move(watch_);
  }
  // Destroying the watch joins its thread and may block, so it happens after `watch_mu_` is
  // released. A second call finds no watch and does nothing.
  old.reset();
}

}  // namespace core::projects
