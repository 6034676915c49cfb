/*
 * Turns the outcome of an update check into an UpdateStatus. The start-up task awaits
 * check_desktop_update, which obtains the updater and passes it to check_with; exceptions from
 * obtaining or asking end as error statuses, so a failed check is still published. The offered
 * update is dropped on this path, and only direct callers of check_with receive it.
 */
#include "updates/updates/desktop_check.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "services/about/build_info.hpp"

namespace app::updates {

using core::updates::UpdateStatus;
using vorel::updater::ErrorKind;
using vorel::updater::Update;
using vorel::updater::Updater;
using vorel::updater::UpdaterError;

std::string app_version() { return LUNARIC_VERSION; }

UpdateStatus desktop_check_error_to_status(const UpdaterError& error, std::string_view version) {
  if (error.kind() == ErrorKind::TargetNotFound) return UpdateStatus::up_to_date(std::string(version));
  return UpdateStatus::error(error.what());
}

core::rt::Task<DesktopCheck> check_with(Updater updater, std::string version) {
  std::optional<Update> update;
  // Set by either handler. UpdaterError is caught first because the mapping needs its kind, which
  // the general handler no longer sees.
  std::optional<UpdateStatus> failed;
  try {
    auto check = updater.check();
    update = co_await std::move(check);
  } catch (const UpdaterError& e) {
    failed = desktop_check_error_to_status(e, version);
  } catch (const std::exception& e) {
    failed = UpdateStatus::error(e.what());
  }
  if (failed) co_return DesktopCheck{std::move(*failed), std::nullopt};
  if (!update) co_return DesktopCheck{UpdateStatus::up_to_date(std::move(version)), std::nullopt};
  // Built before the return moves `update` away, since it reads the offered version from it.
  UpdateStatus offered = UpdateStatus::update_available(version, update->version);
  co_return DesktopCheck{std::move(offered), std::move(update)};
}

core::rt::Task<UpdateStatus> check_desktop_update(vorel::App app) {
  std::string version = app_version();
  std::optional<Updater> updater;
  std::string unavailable;
  try {
    updater.emplace(Updater::from_app(app));
  } catch (const std::exception& e) {
    unavailable = e.what();
  }
  // Tests the updater and not the text, so an exception with an empty message still yields an
  // error.
  if (!updater) co_return UpdateStatus::error(fmt::format("updater unavailable: {}", unavailable));
  auto check = check_with(std::move(*updater), std::move(version));
  DesktopCheck result = co_await std::move(check);
  co_return std::move(result.status);
}

core::rt::Task<void> run_startup_desktop_check(vorel::App app, std::shared_ptr<core::updates::UpdateWatcher> watcher) {
  auto check = check_desktop_update(std::move(app));
  UpdateStatus status = co_await std::move(check);
  watcher->set_desktop_status(std::move(status));
}

}  // namespace app::updates
