// The credentials watcher: tells the pages whenever the signed-in cloud
// account changes, whoever changed it (the CLI signing in or out, a profile
// switch, the user running the CLI in a terminal). It watches the directory
// of the credentials file over inotify, and after each change of
// "credentials.json" (created, written, attributes, renamed to or from,
// removed; opening and reading do not count) it waits 150 ms, drops every
// change that came meanwhile, reloads the active profile and emits it as
// "connect-profile-changed" (the ConnectProfile, or null when there is none
// or the file cannot be read), whether or not it differs from the last one.
//
//   auto watcher = connect::forward_profile_changes(s.emit, [tray](const auto&) { tray->request_refresh(); });
//   s.at_exit("credentials watcher", [watcher] { if (watcher) watcher->close(); });
//
// At start the directory is created (mode 0700) when missing, and the active
// profile is emitted once before the function returns. When the directory is
// removed or moved away while the program runs, it is created again (0700),
// watched again, and the profile is emitted again, so sign-ins stay followed.
// Two threads of its own: the inotify thread only filters and marks a
// change; the reload thread settles, reads the file and emits (blocking
// work, so it stays off the runtime). Failures go to standard error only,
// and the program runs on without live updates: "[connect] watcher init failed: {}" (no inotify) or
// "[connect] watch({dir}) failed: {}".
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/bridges/emit.hpp"
#include "core/foundation/base/inotify_thread.hpp"
#include "core/connect/connect_credentials/connect_credentials.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::connect {

// How long a burst of changes settles before the one reload.
inline constexpr std::chrono::milliseconds kSettleTime{150};

// Called after every emission with the same profile, on the reload thread.
using ProfileListener = std::function<void(const std::optional<core::connect_credentials::ConnectProfile>&)>;

// What a watcher watches; the defaults are the program's.
struct WatchSettings {
  std::filesystem::path credentials;  // empty: default_credentials_path() at start
  core::rt::Duration settle = kSettleTime;
};

class ProfileWatcher {
 public:
  struct Private {};
  ProfileWatcher(Private, bridges::Emit emit, ProfileListener listener, std::filesystem::path credentials,
                 core::rt::Duration settle);
  // Stops and joins the threads of a watcher that never started or was
  // closed; a started watcher keeps itself alive until close().
  ~ProfileWatcher();
  ProfileWatcher(const ProfileWatcher&) = delete;
  ProfileWatcher& operator=(const ProfileWatcher&) = delete;

  // Stops watching and ends the reload thread; once it returns nothing more
  // is emitted. Idempotent; any thread.
  void close();

  const std::filesystem::path& directory() const { return dir_; }

 private:
  friend std::shared_ptr<ProfileWatcher> forward_profile_changes(bridges::Emit, ProfileListener, WatchSettings);
  // The reload thread: waits for a change, lets the burst settle, drops what
  // came meanwhile, reloads and publishes; until close().
  void reload_loop();
  // The filter, on the inotify thread.
  void on_events(const std::vector<core::InotifyEvent>& events);
  // Makes the directory again and watches it; false (logged) when it cannot.
  bool rewatch();
  void changed();
  void publish(const std::optional<core::connect_credentials::ConnectProfile>& profile) const;

  bridges::Emit emit_;
  ProfileListener listener_;
  std::filesystem::path file_;
  std::filesystem::path dir_;
  core::rt::Duration settle_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;  // a change not yet covered by a reload
  bool closed_ = false;
  std::shared_ptr<ProfileWatcher> self_;  // a started watcher's own reference, dropped by close()

  int wd_ = -1;  // the inotify thread's own once started
  std::thread reloader_;
  std::unique_ptr<core::InotifyThread> inotify_;  // last: stopped before the rest goes
};

// Starts the watcher (see the top of this file) and returns it, or nullptr
// after printing the failure. Returns once the watch is set, the first event
// is emitted and the reload thread is started. `listener` may be empty. The
// watcher runs until close(), whether or not the caller keeps the handle.
std::shared_ptr<ProfileWatcher> forward_profile_changes(bridges::Emit emit, ProfileListener listener = {},
                                                        WatchSettings settings = {});

// The active profile of `credentials`, or nullopt when there is none or it
// cannot be read.
std::optional<core::connect_credentials::ConnectProfile> profile_or_none(const std::filesystem::path& credentials);

}  // namespace app::connect
