/*
 * Ties the update watcher to the application: install builds it from the launch-time CLI, connects
 * it to the pages and starts the background checks, and two page commands then read or refresh it.
 * The commands find the watcher through the managed UpdatesAppState, so they fail until install
 * has run. Desktop results are written into the same watcher as the CLI and VM results, which lets
 * one snapshot carry all three.
 */
#include "updates/updates/updates.hpp"

#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/bridges/emit.hpp"
#include "core/foundation/base/error.hpp"
#include "foundation/services/services.hpp"
#include "services/settings/settings.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/desktop_check.hpp"
#include "updates/updates/snapshot_bridge.hpp"
#include "updates/updates/vm_check_cache.hpp"

namespace app::updates {

namespace fs = std::filesystem;
namespace rt = core::rt;
using core::updates::CliInstallKind;
using core::updates::UpdateStatus;
using core::updates::UpdateWatcher;
using nlohmann::ordered_json;

namespace {

constexpr commands::Command kCommands[] = {
    {.name = "get_update_status", .at_once = get_update_status},
    {.name = "refresh_updates", .task = refresh_updates},
};

std::shared_ptr<UpdatesAppState> state_of(const commands::Call& call) {
  return call.state<UpdatesAppState>("state");
}

}  // namespace

ordered_json get_update_status(const commands::Call& call) { return state_of(call)->watcher->current(); }

rt::Task<ordered_json> refresh_updates(commands::Call call) {
  auto state = state_of(call);
  // Must come before the refresh starts, or the CLI could answer its VM check from the old file.
  bust_vm_update_check_cache();
  auto refresh = state->watcher->refresh();
  co_await std::move(refresh);  // what it published is superseded below
  auto check = check_desktop_update(call.app);
  UpdateStatus desktop = co_await std::move(check);
  state->watcher->set_desktop_status(std::move(desktop));
  // Read once, after the desktop status is set, so the event and the answer are the same value
  // even if another check publishes in between.
  ordered_json snapshot = state->watcher->current();
  bridges::emit_quietly(bridges::emitter_of(call.app), kSnapshotEvent, snapshot);
  co_return snapshot;
}

commands::CommandList commands() { return kCommands; }

bool is_homebrew_path(const fs::path& path) {
  // A test on the text alone, so a path under this prefix counts even when nothing exists there.
  if (path.native().starts_with("/opt/homebrew/")) return true;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // Canonicalising follows links, so a bin/lunaric that links into Cellar/lunaric/0.41.0/bin
  // matches. A path that cannot be resolved sets ec and counts as not Homebrew.
  return !ec && canonical.native().find("/Cellar/") != std::string::npos;
}

CliInstallKind install_kind_of(const projects::CliSource& source, const std::optional<fs::path>& override_path) {
  if (source.kind == projects::CliSource::Kind::Bundled) return CliInstallKind::Bundled;
  // Compared as written, without following links, and ahead of the Homebrew test so that an
  // override wins over it.
  if (override_path && *override_path == source.path) return CliInstallKind::Direct;
  return is_homebrew_path(source.path) ? CliInstallKind::Homebrew : CliInstallKind::Direct;
}

void install(Services& s, core::updates::UpdateWatcherOptions options) {
  auto source = s.app.try_state<projects::CliSource>();
  if (!source) throw core::Error("the updates need the CLI chosen at launch; install the CLI area first");
  const CliInstallKind kind = install_kind_of(*source, settings::read_cli_binary_override());
  auto watcher = UpdateWatcher::make(source->path, kind, app_version(), std::move(options));

  // Connected before the two spawns below, so the pages first get the snapshot in which nothing
  // has been checked.
  forward_snapshots(s.emit, watcher);
  s.app.manage(std::make_shared<UpdatesAppState>(UpdatesAppState{
      .cli_path = source->path, .watcher = watcher, .events = s.events, .install_kind = kind}));
  rt::spawn(UpdateWatcher::run_refresh_loop(watcher));
  rt::spawn(run_startup_desktop_check(s.app, watcher));
}

void install(Services& s) { install(s, core::updates::UpdateWatcherOptions{}); }

}  // namespace app::updates
