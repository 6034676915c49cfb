#include "core/projects/projects/tree_watch.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <utility>

#include "core/foundation/base/error.hpp"

namespace core::projects {

namespace fs = std::filesystem;

namespace {

// The events that count as a change. Access, open and close are left out:
// the catalogue's own reads must not look like changes.
constexpr std::uint32_t kTreeChangeMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

std::unique_ptr<TreeWatch> TreeWatch::create(Handler handler) {
  auto watch = std::make_unique<TreeWatch>(InotifyThread::create(), std::move(handler));
  watch->inotify_->start([raw = watch.get()](const std::vector<InotifyEvent>& events) { raw->on_events(events); });
  return watch;
}

TreeWatch::TreeWatch(std::unique_ptr<InotifyThread> inotify, Handler handler)
    : handler_(std::move(handler)), inotify_(std::move(inotify)) {}

TreeWatch::~TreeWatch() { inotify_->stop(); }

std::size_t TreeWatch::watched_count() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

std::optional<std::string> TreeWatch::add_recursive(const fs::path& root) {
  if (int err = add_tree(root)) return os_error_text(err);
  std::lock_guard lock(mu_);
  roots_.push_back(root);
  return std::nullopt;
}

int TreeWatch::add_tree(const fs::path& top) {
  // Depth first over directories, links followed, each (device, inode) once
  // so that a link back up the tree ends the walk.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<fs::path> pending{top};
  int top_error = 0;
  bool first = true;
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    const bool is_top = std::exchange(first, false);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      if (is_top) top_error = errno;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (is_top) top_error = ENOTDIR;
      continue;
    }
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    {
      std::lock_guard lock(mu_);
      int wd = inotify_->add_watch(dir, kTreeChangeMask);
      if (wd < 0) {
        const int err = -wd;
        if (is_top) return err;
        // Out of watches: the rest of the tree cannot be watched either.
        if (err == ENOSPC) return 0;
        continue;
      }
      paths_[wd] = dir;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) pending.push_back(dir / e->d_name);
    }
    ::closedir(d);
  }
  return top_error;
}

void TreeWatch::on_events(const std::vector<InotifyEvent>& events) {
  bool changed = false;
  bool overflow = false;
  std::vector<fs::path> new_dirs;
  for (const auto& ev : events) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    if (ev.mask & kTreeChangeMask) changed = true;
    std::lock_guard lock(mu_);
    if (ev.mask & IN_IGNORED) {
      paths_.erase(ev.wd);
      continue;
    }
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !ev.name.empty()) {
      if (auto it = paths_.find(ev.wd); it != paths_.end()) new_dirs.push_back(it->second / ev.name);
    }
  }
  // A directory created or moved in: watch it and whatever is already
  // inside (it may have filled before its watch was added).
  for (const auto& dir : new_dirs) add_tree(dir);
  if (overflow) {
    std::vector<fs::path> roots;
    {
      std::lock_guard lock(mu_);
      roots = roots_;
    }
    for (const auto& root : roots) add_tree(root);
  }
  if (changed || overflow) handler_();
}

}  // namespace core::projects
