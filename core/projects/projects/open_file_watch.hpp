// The watch on the files open in the editor: tells when one of them changes
// on disk, whoever changed it. The parent directory of every watched file is
// watched over inotify (one watch per directory however many of its files
// are watched) by a thread of its own, which only offers the changed paths
// to a bounded queue (64; a full queue drops the path). One dispatch task
// drops the paths of files nobody watches and starts one delay task per
// changed watched file; that task reports the file `delay` after the first
// event of its burst (later events do not extend the wait), if it is still
// watched then.
//
//   auto watch = OpenFileWatch::create([&](const std::string& path) { emit(path); });
//   if (auto e = watch->init_error()) log(*e);     // no watcher: every start fails
//   rt::spawn(OpenFileWatch::dispatch(watch));     // once, for the life of the process
//   watch->start_watching(path);                   // OpenFileWatchError on failure
//   watch->stop_watching(path);
//   watch->close();                                // at exit: stops the thread, ends the dispatch
//
// A file is watched, and reported, under its canonical path when it has one
// at the time it is added, else under the path as given. Locks: the state
// lock and the pending-set lock are never held together.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base/error.hpp"
#include "core/foundation/base/inotify_thread.hpp"
#include "core/foundation/rt/notify.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::projects {

class OpenFileWatchError : public core::Error {
 public:
  using core::Error::Error;
};

// The canonical form of `path` when it has one, else `path` unchanged.
std::filesystem::path watch_target(const std::string& path);

// Watches directories, each non-recursively, and calls `on_path` on its own
// thread with the full path of every created, written, attribute-changed,
// removed or moved entry. Opens, reads and closes are not reported.
class DirWatcher {
 public:
  using OnPath = std::function<void(const std::filesystem::path&)>;
  // Throws core::Error with the system's text when inotify is unavailable.
  static std::unique_ptr<DirWatcher> create(OnPath on_path);
  DirWatcher(std::unique_ptr<InotifyThread> inotify, OnPath on_path);
  ~DirWatcher();  // stops and joins the thread
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Nothing on success, else the system's error text.
  std::optional<std::string> watch(const std::filesystem::path& dir);
  // Errors are ignored.
  void unwatch(const std::filesystem::path& dir);
  // Ends the thread; nothing is reported afterwards. Idempotent.
  void stop();

 private:
  void on_events(const std::vector<InotifyEvent>& events);

  OnPath on_path_;
  std::mutex mu_;
  std::map<std::filesystem::path, int> wd_of_;              // directory -> watch descriptor
  std::map<int, std::vector<std::filesystem::path>> dirs_;  // descriptor -> directories (one inode, several names)
  std::unique_ptr<InotifyThread> inotify_;                  // last: stopped before the rest goes
};

class OpenFileWatch : public std::enable_shared_from_this<OpenFileWatch> {
 public:
  using Changed = std::function<void(const std::string& path)>;
  static constexpr auto kDelay = std::chrono::milliseconds(75);
  static constexpr std::size_t kQueueCapacity = 64;

  // Never fails: when inotify cannot be set up the watch has no watcher and
  // init_error() tells why.
  static std::shared_ptr<OpenFileWatch> create(Changed changed, rt::Duration delay = kDelay);
  OpenFileWatch(Changed changed, rt::Duration delay);
  ~OpenFileWatch();

  std::optional<std::string> init_error() const { return init_error_; }

  // Adds a file; adding a watched file again does nothing. Throws "watch
  // target has no parent: {target}", "file watcher not initialized" or
  // "watch {dir}: {reason}"; a failure leaves the state as it was.
  void start_watching(const std::string& path);
  // Removes a file; a file not watched, or without a parent, changes nothing.
  void stop_watching(const std::string& path);

  bool is_watched(const std::filesystem::path& target) const;
  // The directories watched now, with their counts of watched files.
  std::map<std::filesystem::path, std::size_t> watched_dirs() const;

  // The dispatch task: ends once close() has been called and the queue is
  // empty.
  static rt::Task<void> dispatch(std::shared_ptr<OpenFileWatch> self);

  // Stops the watcher's thread and closes the queue; no change is reported
  // afterwards. Idempotent.
  void close();

 private:
  void offer(const std::filesystem::path& path);
  static rt::Task<void> report_after_delay(std::shared_ptr<OpenFileWatch> self, std::filesystem::path target);

  Changed changed_;
  rt::Duration delay_;
  std::optional<std::string> init_error_;

  // The watch state.
  mutable std::mutex state_mu_;
  std::unique_ptr<DirWatcher> watcher_;
  std::set<std::filesystem::path> watched_files_;
  std::map<std::filesystem::path, std::size_t> watched_dirs_;
  bool closed_ = false;

  // Paths with a delay task running.
  std::mutex pending_mu_;
  std::set<std::filesystem::path> pending_;

  // The queue from the watcher's thread to the dispatch task.
  std::mutex queue_mu_;
  std::deque<std::filesystem::path> queue_;
  bool queue_closed_ = false;
  rt::Notify queue_ready_;
};

}  // namespace core::projects
