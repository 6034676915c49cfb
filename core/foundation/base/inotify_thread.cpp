/*
 * Runs a thread that sleeps in poll on two descriptors, one for inotify events and one for the
 * stop signal. Each wake-up drains the pending records into one batch and hands it to the callback
 * on that thread. Watches go straight to the kernel, so they can be added before or after the
 * thread starts.
 */
#include "core/foundation/base/inotify_thread.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/foundation/base/error.hpp"

namespace core {

std::unique_ptr<InotifyThread> InotifyThread::create() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw Error(os_error_text(errno));
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    // close may overwrite errno, so the original cause is saved first.
    const int err = errno;
    ::close(fd);
    throw Error(os_error_text(err));
  }
  return std::make_unique<InotifyThread>(fd, stop);
}

InotifyThread::InotifyThread(int inotify_fd, int stop_fd) : fd_(inotify_fd), stop_fd_(stop_fd) {}

InotifyThread::~InotifyThread() {
  // The thread must be joined before the descriptors close, since it polls and reads them.
  stop();
  ::close(fd_);
  ::close(stop_fd_);
}

void InotifyThread::start(OnEvents on_events) {
  // Set before the thread exists, so run() can use it without a lock.
  on_events_ = std::move(on_events);
  thread_ = std::thread([this] { run(); });
}

int InotifyThread::add_watch(const std::filesystem::path& path, std::uint32_t mask) {
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  return wd < 0 ? -errno : wd;
}

void InotifyThread::remove_watch(int wd) { ::inotify_rm_watch(fd_, wd); }

void InotifyThread::stop() {
  // The counter is never read back, so the descriptor stays readable and repeated stops are
  // harmless. Calling this from the callback would make the thread join itself.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void InotifyThread::run() {
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop wins over events that are ready at the same time; those are dropped.
    if (fds[1].revents) return;
    std::vector<InotifyEvent> events;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue ends the drain with an error instead of
      // waiting.
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // The kernel pads the name with NULs up to `len`.
        events.push_back({ev->wd, ev->mask, ev->len ? std::string(ev->name, ::strnlen(ev->name, ev->len)) : ""});
      }
    }
    if (!events.empty()) on_events_(events);
  }
}

}  // namespace core
