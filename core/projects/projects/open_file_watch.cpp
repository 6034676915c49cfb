/*
 * Turns inotify events on parent directories into one delayed report per burst of changes to a
 * watched file. start_watching() resolves the path, counts the file under its parent and has the
 * directory watched when it is the first one there. A changed path then goes from the inotify
 * thread through on_events() and offer() into the queue; dispatch() drops it unless its file is
 * watched, and report_after_delay() calls the callback. state_mu_ may be held while DirWatcher's
 * mu_ is taken, so on_events() calls out only after releasing mu_.
 */
#include "core/projects/projects/open_file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace core::projects {

namespace fs = std::filesystem;

namespace {

// Created, written, attributes changed, removed, moved in or out. Access,
// open and close are left out: reading a watched file is no change.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The parent of `target`; nothing for the root and the empty path.
std::optional<fs::path> parent_of(const fs::path& target) {
  // Trailing slashes go first, since parent_path() of "/a/b/" is "/a/b", while that of "/a/b" is
  // the wanted "/a". The size check keeps the root's own slash.
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path clean = text;
  if (clean.empty() || !clean.has_relative_path()) return std::nullopt;
  return clean.parent_path();
}

}  // namespace

fs::path watch_target(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a missing file into the path as given instead of an exception.
  fs::path canonical = fs::canonical(path, ec);
  return ec ? fs::path(path) : canonical;
}

// ---- DirWatcher ----

std::unique_ptr<DirWatcher> DirWatcher::create(OnPath on_path) {
  auto watcher = std::make_unique<DirWatcher>(InotifyThread::create(), std::move(on_path));
  // The thread starts only once the object is complete, because its callback works on the raw
  // pointer.
  watcher->inotify_->start([raw = watcher.get()](const std::vector<InotifyEvent>& events) { raw->on_events(events); });
  return watcher;
}

DirWatcher::DirWatcher(std::unique_ptr<InotifyThread> inotify, OnPath on_path)
    : on_path_(std::move(on_path)), inotify_(std::move(inotify)) {}

DirWatcher::~DirWatcher() { stop(); }

void DirWatcher::stop() { inotify_->stop(); }

std::optional<std::string> DirWatcher::watch(const fs::path& dir) {
  // Held across add_watch(), so an event of the new descriptor waits in on_events() until both
  // maps know it.
  std::lock_guard lock(mu_);
  const int wd = inotify_->add_watch(dir, kChangeMask | IN_ONLYDIR);
  if (wd < 0) return os_error_text(-wd);
  wd_of_[dir] = wd;
  auto& names = dirs_[wd];
  // inotify gives one descriptor per inode, so a second name of the directory joins the same list.
  // A name listed twice would have each change passed on twice.
  if (std::find(names.begin(), names.end(), dir) == names.end()) names.push_back(dir);
  return std::nullopt;
}

void DirWatcher::unwatch(const fs::path& dir) {
  std::lock_guard lock(mu_);
  auto it = wd_of_.find(dir);
  if (it == wd_of_.end()) return;
  const int wd = it->second;
  wd_of_.erase(it);
  auto& names = dirs_[wd];
  std::erase(names, dir);
  // One inode reached by several names keeps its watch while a name is left.
  if (names.empty()) {
    dirs_.erase(wd);
    inotify_->remove_watch(wd);
  }
}

void DirWatcher::on_events(const std::vector<InotifyEvent>& events) {
  std::vector<fs::path> changed;
  {
    std::lock_guard lock(mu_);
    for (const auto& ev : events) {
      if (ev.mask & IN_IGNORED) {
        // The directory went away: its watch is gone.
        if (auto it = dirs_.find(ev.wd); it != dirs_.end()) {
          for (const auto& dir : it->second) wd_of_.erase(dir);
          dirs_.erase(it);
        }
        continue;
      }
      // An event without a name concerns the watched directory itself, not an entry in it.
      if (!(ev.mask & kChangeMask) || ev.name.empty()) continue;
      if (auto it = dirs_.find(ev.wd); it != dirs_.end())
        for (const auto& dir : it->second) changed.push_back(dir / ev.name);
    }
  }
  // Called without the lock, so a slow callback does not hold up watch() and unwatch().
  for (const auto& path : changed) on_path_(path);
}

// ---- OpenFileWatch ----

std::shared_ptr<OpenFileWatch> OpenFileWatch::create(Changed changed, rt::Duration delay) {
  auto self = std::make_shared<OpenFileWatch>(std::move(changed), delay);
  try {
    // The thread is joined by close(), at the latest in the destructor, so
    // it never outlives the object.
    auto watcher = DirWatcher::create([raw = self.get()](const fs::path& path) { raw->offer(path); });
    std::lock_guard lock(self->state_mu_);
    self->watcher_ = std::move(watcher);
  } catch (const core::Error& e) {
    self->init_error_ = e.what();
    std::lock_guard lock(self->queue_mu_);
    // With the queue closed, dispatch() returns at once instead of waiting for paths that cannot
    // come.
    self->queue_closed_ = true;
  }
  return self;
}

OpenFileWatch::OpenFileWatch(Changed changed, rt::Duration delay) : changed_(std::move(changed)), delay_(delay) {}

OpenFileWatch::~OpenFileWatch() { close(); }

void OpenFileWatch::start_watching(const std::string& path) {
  const fs::path target = watch_target(path);
  const auto dir = parent_of(target);
  if (!dir) throw OpenFileWatchError("watch target has no parent: " + target.string());
  std::lock_guard lock(state_mu_);
  if (watched_files_.contains(target)) return;
  watched_files_.insert(target);
  // The count before this file: 0 means the directory still needs its inotify watch, 1 or more
  // that it has one. Past the return below it was 0, so undo() can erase the whole entry.
  const std::size_t before = watched_dirs_[*dir]++;
  if (before > 0) return;
  auto undo = [&] {
    watched_files_.erase(target);
    watched_dirs_.erase(*dir);
  };
  if (!watcher_) {
    undo();
    throw OpenFileWatchError("file watcher not initialized");
  }
  if (auto failure = watcher_->watch(*dir)) {
    undo();
    throw OpenFileWatchError(fmt::format("watch {}: {}", dir->string(), *failure));
  }
}

void OpenFileWatch::stop_watching(const std::string& path) {
  const fs::path target = watch_target(path);
  const auto dir = parent_of(target);
  if (!dir) return;
  std::lock_guard lock(state_mu_);
  // A file that was not watched must not lower the count its directory has from other files.
  if (watched_files_.erase(target) == 0) return;
  auto it = watched_dirs_.find(*dir);
  if (it == watched_dirs_.end()) return;
  const std::size_t count = it->second;
  if (count > 0) --it->second;
  // `count` is the value before the decrement: 2 leaves one file and the watch stays, 1 leaves
  // none and the watch goes.
  if (count < 2) {
    watched_dirs_.erase(it);
    if (watcher_) watcher_->unwatch(*dir);
  }
}

bool OpenFileWatch::is_watched(const fs::path& target) const {
  std::lock_guard lock(state_mu_);
  return watched_files_.contains(target);
}

std::map<fs::path, std::size_t> OpenFileWatch::watched_dirs() const {
  std::lock_guard lock(state_mu_);
  return watched_dirs_;
}

void OpenFileWatch::offer(const fs::path& path) {
  {
    std::lock_guard lock(queue_mu_);
    // Runs on the inotify thread, so a full queue drops the path rather than making that thread
    // wait for room.
    if (queue_closed_ || queue_.size() >= kQueueCapacity) return;
    queue_.push_back(path);
  }
  queue_ready_.notify_waiters();
}

void OpenFileWatch::close() {
  std::unique_ptr<DirWatcher> watcher;
  {
    std::lock_guard lock(state_mu_);
    closed_ = true;
    // A second close() finds a null pointer here and has no thread to join.
    watcher = std::move(watcher_);
  }
  // Joined outside the state lock: the thread may be offering a path.
  watcher.reset();
  {
    std::lock_guard lock(queue_mu_);
    queue_closed_ = true;
  }
  queue_ready_.notify_waiters();
}

// The task holds a shared_ptr, so the destructor cannot run while it waits: only an explicit
// close() ends it.
rt::Task<void> OpenFileWatch::dispatch(std::shared_ptr<OpenFileWatch> self) {
  for (;;) {
    std::optional<fs::path> path;
    std::optional<rt::Notify::Waiter> waiter;
    {
      std::lock_guard lock(self->queue_mu_);
      // Queued paths are taken before the closed flag is looked at, so the queue is drained first.
      // Delay tasks started by that draining end at the closed_ check without a report.
      if (!self->queue_.empty()) {
        path = std::move(self->queue_.front());
        self->queue_.pop_front();
      } else if (self->queue_closed_) {
        co_return;
      } else {
        // Made under the lock that saw the queue empty and open, so no push or close can fall
        // between that check and the waiter.
        waiter.emplace(self->queue_ready_.waiter());
      }
    }
    if (!path) {
      co_await waiter->wait();
      continue;
    }
    // A removed file no longer resolves, but its path was built from the watched directory's
    // canonical name and still matches.
    const fs::path target = watch_target(path->string());
    if (!self->is_watched(target)) continue;  // another file of a watched directory
    bool started;
    {
      std::lock_guard lock(self->pending_mu_);
      // False while a delay task for this file is running. With 75 ms, events at 0, 4 and 8 ms
      // give one report at about 75; an event at 90 starts another.
      started = self->pending_.insert(target).second;
    }
    if (started) rt::spawn(report_after_delay(self, target));
  }
}

rt::Task<void> OpenFileWatch::report_after_delay(std::shared_ptr<OpenFileWatch> self, fs::path target) {
  co_await rt::sleep_for(self->delay_);
  {
    std::lock_guard lock(self->pending_mu_);
    // Erased before the report, so a change made while the callback runs starts a new delay task
    // and is not lost.
    self->pending_.erase(target);
  }
  {
    std::lock_guard lock(self->state_mu_);
    // Checked after the sleep, so stopping the file or closing the watch during the delay
    // suppresses the report.
    if (self->closed_ || !self->watched_files_.contains(target)) co_return;
  }
  try {
    self->changed_(target.string());
  } catch (...) {
    // A failure to report is dropped.
  }
}

}  // namespace core::projects
