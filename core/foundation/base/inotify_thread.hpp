// One inotify instance read by a thread of its own: the descriptor, the
// stop signal, the thread and the decoding of the kernel's event records,
// for the watches built on it (the projects tree, the open file).
//
//   auto inotify = InotifyThread::create();              // core::Error when unavailable
//   int wd = inotify->add_watch(dir, IN_CREATE | IN_MODIFY);  // or -errno
//   inotify->start([&](const std::vector<InotifyEvent>& events) { ... });
//   inotify->stop();                                     // joins; also in the destructor
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace core {

struct InotifyEvent {
  int wd;
  std::uint32_t mask;
  std::string name;  // empty for an event of the watched directory itself
};

class InotifyThread {
 public:
  // Everything read after one wake-up, in the kernel's order; called on the
  // reading thread.
  using OnEvents = std::function<void(const std::vector<InotifyEvent>& events)>;

  // Throws core::Error with the system's text when inotify or the stop
  // signal cannot be set up.
  static std::unique_ptr<InotifyThread> create();
  InotifyThread(int inotify_fd, int stop_fd);
  ~InotifyThread();
  InotifyThread(const InotifyThread&) = delete;
  InotifyThread& operator=(const InotifyThread&) = delete;

  // Starts reading; once.
  void start(OnEvents on_events);
  // The watch descriptor, or minus the errno of the failure.
  int add_watch(const std::filesystem::path& path, std::uint32_t mask);
  void remove_watch(int wd);
  // Ends and joins the thread; nothing is delivered afterwards. Idempotent.
  void stop();

 private:
  void run();

  int fd_;
  int stop_fd_;
  OnEvents on_events_;
  std::thread thread_;
};

}  // namespace core
