// A recursive file-change watch over inotify: every directory below the
// watched roots (links to directories followed, each directory once), with
// directories that appear later (created or moved in) added as they come. A
// thread of its own reads the events and calls the handler for every batch
// that holds a change: a file or directory created, written, removed, moved
// or its attributes changed. Reads, opens and closes are not changes, so
// reading the watched files never calls the handler.
//
//   auto watch = TreeWatch::create([&] { signal(); });   // core::Error when inotify is unavailable
//   if (auto failure = watch->add_recursive(root)) log(*failure);
//   watch.reset();                                        // stops and joins the thread
//
// When the kernel's event queue overflows, events were lost: the handler is
// called and every root is walked again, so directories created meanwhile
// are watched from then on.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/base/inotify_thread.hpp"

namespace core::projects {

class TreeWatch {
 public:
  using Handler = std::function<void()>;

  // Starts the reading thread. Throws core::Error with the system's text
  // when inotify cannot be set up.
  static std::unique_ptr<TreeWatch> create(Handler handler);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Watches `root` and every directory below it. Nothing on success, else
  // the reason `root` itself could not be watched (a directory below it
  // that vanishes or cannot be read is skipped).
  std::optional<std::string> add_recursive(const std::filesystem::path& root);

  // Number of directories watched now.
  std::size_t watched_count() const;

  TreeWatch(std::unique_ptr<InotifyThread> inotify, Handler handler);

 private:
  void on_events(const std::vector<InotifyEvent>& events);
  // Adds watches for `dir` and below; the errno of `dir` itself, or 0.
  int add_tree(const std::filesystem::path& dir);

  Handler handler_;
  mutable std::mutex mu_;
  std::map<int, std::filesystem::path> paths_;  // watch descriptor -> directory
  std::vector<std::filesystem::path> roots_;
  std::unique_ptr<InotifyThread> inotify_;  // last: stopped before the rest goes
};

}  // namespace core::projects
