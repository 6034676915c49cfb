/*
 * Keeps a published picture of available updates current. A refresh runs the CLI and VM checks in
 * parallel, then puts both results and the time into the snapshot in one step and notifies
 * subscribers; run_refresh_loop repeats this at a fixed period. The desktop status comes from
 * outside through set_desktop_status. The CLI check compares the installed version with the latest
 * release tag fetched over HTTP, and failures it meets become error statuses.
 */
#include "core/updates/updates/update_watcher.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/foundation/http/http_client.hpp"
#include "core/foundation/time/utc_time.hpp"
#include "core/updates/updates/responses.hpp"
#include "core/updates/updates/version.hpp"

namespace core::updates {

namespace {

namespace asio = boost::asio;

struct CheckResults {
  UpdateStatus cli;
  UpdateStatus vm;
};

// Both checks side by side. Run on a strand: the parallel operators may not
// complete on several threads at once.
rt::Task<CheckResults> run_both_checks(std::shared_ptr<UpdateWatcher> self) {
  using namespace asio::experimental::awaitable_operators;
  // Waits for both results. If one check throws, the other is cancelled and the exception goes on
  // to refresh.
  auto [cli, vm] = co_await (self->check_cli() && self->check_vm());
  co_return CheckResults{std::move(cli), std::move(vm)};
}

// "base//" becomes "base", and a text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string status_text(int status) {
  const std::string_view reason = http::standard_reason(status);
  // 404 gives "404 Not Found"; a code without a standard reason gives the number alone.
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

}  // namespace

std::shared_ptr<UpdateWatcher> UpdateWatcher::make(std::filesystem::path cli_path, CliInstallKind install_kind,
                                                   std::string app_version, UpdateWatcherOptions options) {
  // The watcher needs a shared_ptr owner, because refresh calls shared_from_this.
  return std::shared_ptr<UpdateWatcher>(
      new UpdateWatcher(std::move(cli_path), install_kind, std::move(app_version), std::move(options)));
}

UpdateWatcher::UpdateWatcher(std::filesystem::path cli_path, CliInstallKind install_kind, std::string app_version,
                             UpdateWatcherOptions options)
    : cli_path_(std::move(cli_path)),
      install_kind_(install_kind),
      user_agent_("lunaric-desktop/" + app_version),
      options_(std::move(options)),
      snapshots_(UpdatesSnapshot{.cli_install = install_kind}) {}

UpdatesSnapshot UpdateWatcher::current() const { return snapshots_.borrow(); }

rt::Watch<UpdatesSnapshot>::Receiver UpdateWatcher::subscribe() const { return snapshots_.subscribe(); }

rt::Task<UpdatesSnapshot> UpdateWatcher::refresh() {
  // Keeps the watcher alive while the coroutine is suspended.
  auto self = shared_from_this();
  // Refreshes run one at a time. A second caller waits, then runs checks of its own.
  auto guard = co_await refresh_lock_.lock();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  CheckResults results = co_await asio::co_spawn(strand, run_both_checks(self), asio::use_awaitable);

  UpdatesSnapshot published;
  // Changes the current snapshot in place, so a desktop status set while the checks ran is kept.
  // The copy taken inside gives the caller exactly what was published, even if another change
  // follows at once.
  snapshots_.send_if_modified([&](UpdatesSnapshot& s) {
    s.cli = std::move(results.cli);
    s.vm = std::move(results.vm);
    s.last_checked_at = time::now();
    published = s;
    return true;  // published also when nothing changed
  });
  co_return published;
}

void UpdateWatcher::set_desktop_status(UpdateStatus status) {
  snapshots_.send_if_modified([&](UpdatesSnapshot& s) {
    s.desktop = std::move(status);
    return true;
  });
}

// Has no exit of its own: it ends when it is cancelled or something in it throws. The self
// parameter keeps the watcher alive until then.
rt::Task<void> UpdateWatcher::run_refresh_loop(std::shared_ptr<UpdateWatcher> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Already due, so the first refresh starts without waiting a period.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    co_await self->refresh();
    // Counts from the planned time, not from now, so the length of a refresh does not shift the
    // schedule. With a period of 60 s and a refresh of 5 s the wait is 55 s; after an overrun the
    // next refresh follows at once.
    next_tick += self->options_.refresh_period;
  }
}

// The installed version is read first because the later outcomes report it. A bundled CLI returns
// before any network request.
rt::Task<UpdateStatus> UpdateWatcher::check_cli() {
  const CliVersionResult installed = co_await parse_cli_version(cli_path_);
  if (!installed.ok()) co_return UpdateStatus::error("could not read CLI version: " + installed.error());
  // The sidecar CLI is updated together with the application.
  if (install_kind_ == CliInstallKind::Bundled) co_return UpdateStatus::up_to_date(installed.version());

  const TagResult latest = co_await fetch_latest_cli_tag();
  if (!latest.ok()) co_return UpdateStatus::error("could not check latest CLI release: " + latest.error());
  // Only a strictly older version counts as outdated; an equal or newer one is up to date.
  if (compare_precedence(installed.version(), latest.tag()) < 0)
    co_return UpdateStatus::update_available(installed.version(), latest.tag());
  co_return UpdateStatus::up_to_date(installed.version());
}

rt::Task<UpdateStatus> UpdateWatcher::check_vm() {
  co_return co_await run_vm_check(cli_path_, options_.vm_check_limit);
}

rt::Task<TagResult> UpdateWatcher::fetch_latest_cli_tag() {
  http::Request request{.url = without_trailing_slashes(options_.api_base) + std::string(kLatestCliReleasePath),
                        .headers = {{"User-Agent", user_agent_}},
                        .time_limit = options_.release_time_limit,
                        .body_max = kReleaseBodyMax};
  std::optional<http::Response> response;
  std::optional<std::string> failure;
  try {
    response = co_await http::send(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Past this line response holds a value.
  if (failure) co_return TagResult::failure(std::move(*failure));

  if (response->status < 200 || response->status > 299)
    co_return TagResult::failure("GitHub returned HTTP " + status_text(response->status));
  // Checked after the status, so an HTTP error is reported as such even when its body could not be
  // read.
  if (response->body_error) co_return TagResult::failure(*response->body_error);
  try {
    co_return TagResult::success(read_github_release(response->body).tag_name);
  } catch (const std::exception& e) {
    failure = fmt::format("error decoding response body: {}", e.what());
  }
  co_return TagResult::failure(std::move(*failure));
}

}  // namespace core::updates
