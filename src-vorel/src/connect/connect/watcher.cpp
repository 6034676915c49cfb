#include "connect/connect/watcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "connect/connect/profiles.hpp"
#include "core/foundation/base/error.hpp"
#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"

namespace app::connect {

namespace fs = std::filesystem;
namespace cc = core::connect_credentials;
namespace rt = core::rt;

namespace {

constexpr std::string_view kLog = "connect";

// The changes of an entry that count; opening, reading and closing do not.
constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
// The directory itself going away (IN_IGNORED follows a removal).
constexpr std::uint32_t kWatchMask = kEntryChanges | IN_DELETE_SELF | IN_MOVE_SELF;

// Makes every missing directory of `dir`, each private to the user; errors
// are left to the watch that follows.
void make_private_dirs(const fs::path& dir) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) == 0) ::chmod(so_far.c_str(), 0700);
  }
}

void report_watch_failure(const fs::path& dir, int err) {
  core::log(kLog, "watch({}) failed: {}", core::text::utf8_lossy(dir.native()), core::os_error_text(err));
}

}  // namespace

std::optional<cc::ConnectProfile> profile_or_none(const fs::path& credentials) {
  try {
    return cc::load_profile(credentials);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ProfileWatcher::ProfileWatcher(Private, bridges::Emit emit, ProfileListener listener, fs::path credentials,
                               rt::Duration settle)
    : emit_(std::move(emit)),
      listener_(std::move(listener)),
      file_(std::move(credentials)),
      dir_(file_.has_parent_path() ? file_.parent_path() : fs::path("/")),
      settle_(settle) {}

ProfileWatcher::~ProfileWatcher() {
  if (inotify_) inotify_->stop();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  if (reloader_.joinable()) {
    if (reloader_.get_id() == std::this_thread::get_id())
      reloader_.detach();
    else
      reloader_.join();
  }
}

void ProfileWatcher::close() {
  std::shared_ptr<ProfileWatcher> self;  // the last reference may be this one
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // From the reload thread itself (a listener) the watcher cannot end
    // under its own feet: it stays, closed.
    if (reloader_.get_id() != std::this_thread::get_id()) self = std::move(self_);
  }
  wake_.notify_all();
  if (inotify_) inotify_->stop();
  if (reloader_.joinable() && reloader_.get_id() != std::this_thread::get_id()) reloader_.join();
}

void ProfileWatcher::changed() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  wake_.notify_all();
}

void ProfileWatcher::on_events(const std::vector<core::InotifyEvent>& events) {
  bool relevant = false;
  for (const auto& e : events) {
    if (e.mask & IN_Q_OVERFLOW) {
      relevant = true;  // changes were lost: read the file again
      continue;
    }
    if (e.wd != wd_) continue;
    if (e.mask & IN_IGNORED) {
      // The directory was removed (or moved away, below): follow the path,
      // not the old directory, and report what is there now.
      if (rewatch()) relevant = true;
      continue;
    }
    if (e.mask & IN_MOVE_SELF) {
      inotify_->remove_watch(wd_);  // IN_IGNORED follows
      continue;
    }
    if ((e.mask & kEntryChanges) && e.name == cc::kCredentialsFileName) relevant = true;
  }
  if (relevant) changed();
}

bool ProfileWatcher::rewatch() {
  wd_ = -1;
  make_private_dirs(dir_);
  const int wd = inotify_->add_watch(dir_, kWatchMask);
  if (wd < 0) {
    report_watch_failure(dir_, -wd);
    return false;
  }
  wd_ = wd;
  return true;
}

void ProfileWatcher::publish(const std::optional<cc::ConnectProfile>& profile) const {
  bridges::emit_quietly(emit_, kProfileChangedEvent, profile_payload(profile));
  if (!listener_) return;
  try {
    listener_(profile);
  } catch (const std::exception&) {
  }
}

void ProfileWatcher::reload_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || closed_; });
    if (closed_) return;
    // The burst settles; what comes meanwhile is covered by this one
    // reload, later changes start the next round.
    if (wake_.wait_for(lock, settle_, [this] { return closed_; })) return;
    pending_ = false;
    lock.unlock();
    const auto profile = profile_or_none(file_);
    publish(profile);
    lock.lock();
  }
}

std::shared_ptr<ProfileWatcher> forward_profile_changes(bridges::Emit emit, ProfileListener listener,
                                                        WatchSettings settings) {
  fs::path file = settings.credentials.empty() ? cc::default_credentials_path() : std::move(settings.credentials);
  auto watcher = std::make_shared<ProfileWatcher>(ProfileWatcher::Private{}, std::move(emit), std::move(listener),
                                                  std::move(file), settings.settle);
  make_private_dirs(watcher->dir_);
  try {
    watcher->inotify_ = core::InotifyThread::create();
  } catch (const std::exception& e) {
    core::log(kLog, "watcher init failed: {}", e.what());
    return nullptr;
  }
  const int wd = watcher->inotify_->add_watch(watcher->dir_, kWatchMask);
  if (wd < 0) {
    report_watch_failure(watcher->dir_, -wd);
    return nullptr;
  }
  watcher->wd_ = wd;
  ProfileWatcher* raw = watcher.get();
  // A change from here on is marked pending and waits for the reload thread.
  watcher->inotify_->start([raw](const std::vector<core::InotifyEvent>& events) { raw->on_events(events); });
  watcher->publish(profile_or_none(watcher->file_));
  watcher->self_ = watcher;
  watcher->reloader_ = std::thread([raw] { raw->reload_loop(); });
  return watcher;
}

}  // namespace app::connect
