// The update watcher: owns the update status of the product CLI, the VM image
// and the application itself, checks the first two once a day and whenever
// asked, and publishes the whole picture as one UpdatesSnapshot on a
// latest-value channel. The application's own status comes from outside
// (set_desktop_status). One shared watcher per process.
//
//   auto watcher = UpdateWatcher::make(cli_path, CliInstallKind::Direct, "1.0.0");
//   rt::spawn(UpdateWatcher::run_refresh_loop(watcher));   // now, then every 24 h
//   auto rx = watcher->subscribe();
//   UpdatesSnapshot s = co_await watcher->refresh();        // never fails
//   watcher->set_desktop_status(UpdateStatus::up_to_date("1.0.0"));
//
// Refreshes run one at a time, admitted in the order they asked; each
// publishes (also when nothing changed) and returns what it published.
// Every publish changes only its own fields of the channel's current value
// under the channel's lock: a refresh writes "cli", "vm" and
// "last_checked_at", set_desktop_status only "desktop", so neither undoes
// the other. "cli_install" never changes.
//
// The one network request (the CLI's latest release) and every wait on the
// CLI run off the runtime's threads and off the shared blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/foundation/rt/runtime.hpp"
#include "core/foundation/rt/watch.hpp"
#include "core/foundation/rt/fifo_mutex.hpp"
#include "core/updates/updates/status.hpp"
#include "core/updates/updates/vm_check.hpp"

namespace core::updates {

inline constexpr const char* kGithubApi = "https://api.github.com";
inline constexpr std::string_view kLatestCliReleasePath = "/repos/lunaric-linux/lunaric-cli/releases/latest";
inline constexpr rt::Duration kReleaseTimeLimit = std::chrono::seconds(10);
inline constexpr std::size_t kReleaseBodyMax = std::size_t{4} << 20;
inline constexpr rt::Duration kRefreshPeriod = std::chrono::hours(24);

struct UpdateWatcherOptions {
  // Where GitHub's REST API is served (tests point it at a local server).
  std::string api_base = kGithubApi;
  // The limit on the whole release request, connecting to the body's end.
  rt::Duration release_time_limit = kReleaseTimeLimit;
  // The limit on `lunaric vm update --check`.
  rt::Duration vm_check_limit = kVmCheckTimeLimit;
  // The refresh loop's period.
  rt::Duration refresh_period = kRefreshPeriod;
};

// Either the latest release's tag or the text of why it could not be had.
class TagResult {
 public:
  TagResult() = default;  // a failure without text, until assigned
  static TagResult success(std::string tag) { return {true, std::move(tag)}; }
  static TagResult failure(std::string error) { return {false, std::move(error)}; }
  bool ok() const { return ok_; }
  const std::string& tag() const { return text_; }    // only when ok()
  const std::string& error() const { return text_; }  // only when !ok()

 private:
  TagResult(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
  bool ok_ = false;
  std::string text_;
};

class UpdateWatcher : public std::enable_shared_from_this<UpdateWatcher> {
 public:
  // The watcher of the CLI at `cli_path`, installed as `install_kind`; its
  // release requests carry the User-Agent "lunaric-desktop/{app_version}".
  // The first snapshot: every status "unknown", no "last_checked_at".
  static std::shared_ptr<UpdateWatcher> make(std::filesystem::path cli_path, CliInstallKind install_kind,
                                             std::string app_version, UpdateWatcherOptions options = {});

  UpdateWatcher(const UpdateWatcher&) = delete;
  UpdateWatcher& operator=(const UpdateWatcher&) = delete;

  // A copy of the current snapshot.
  UpdatesSnapshot current() const;
  // A receiver that reports only snapshots published after this call.
  rt::Watch<UpdatesSnapshot>::Receiver subscribe() const;

  // Waits for the refresh lock (first come, first served), runs both checks
  // concurrently, sets "cli", "vm" and "last_checked_at" (now) on the
  // current snapshot, publishes it and returns it. Never fails: a problem is
  // the "error" status of its component.
  rt::Task<UpdatesSnapshot> refresh();

  // Sets "desktop" on the current snapshot and publishes it; does not wait
  // for a running refresh.
  void set_desktop_status(UpdateStatus status);

  // Refreshes at once, then every refresh_period, for as long as the
  // process lives; holds the watcher.
  static rt::Task<void> run_refresh_loop(std::shared_ptr<UpdateWatcher> self);

  // The product CLI: its version (error "could not read CLI version: {}");
  // for a bundled CLI "up_to_date" without a request; else the latest
  // release (error "could not check latest CLI release: {}"), and
  // "update_available" only when that release comes after the installed
  // version by semantic-version precedence ("latest" is the tag as
  // received), otherwise "up_to_date" with the installed version.
  rt::Task<UpdateStatus> check_cli();

  // The VM image: run_vm_check on the CLI with the watcher's limit.
  rt::Task<UpdateStatus> check_vm();

  // GET {api_base}/repos/lunaric-linux/lunaric-cli/releases/latest with only
  // the User-Agent, a body of at most 4 MiB and the 10 s limit. Failures: the
  // HTTP client's text (no connection, TLS, the limit, a body over the cap
  // or cut short), "GitHub returned HTTP {code} {reason}" outside 200 to 299,
  // "error decoding response body: {JSON reader's text}" for a body that is
  // not a release record.
  rt::Task<TagResult> fetch_latest_cli_tag();

  const std::filesystem::path& cli_path() const { return cli_path_; }
  CliInstallKind install_kind() const { return install_kind_; }
  const std::string& user_agent() const { return user_agent_; }

 private:
  UpdateWatcher(std::filesystem::path cli_path, CliInstallKind install_kind, std::string app_version,
                UpdateWatcherOptions options);

  const std::filesystem::path cli_path_;
  const CliInstallKind install_kind_;
  const std::string user_agent_;
  const UpdateWatcherOptions options_;
  rt::Watch<UpdatesSnapshot> snapshots_;
  rt::FifoMutex refresh_lock_;
};

}  // namespace core::updates
