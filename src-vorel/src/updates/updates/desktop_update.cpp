/*
 * Runs one desktop update as a sequence of obtaining the updater, checking, installing and
 * relaunching, where a failed step ends the run. Exceptions caught at a step become a prefixed
 * text in `problem`, which is logged and returned in the result. Progress reaches the page from
 * callbacks that the plugin calls during the transfer, while the coroutine is suspended on the
 * install. The public entry differs from the variant with `obtain` only in where the updater comes
 * from.
 */
#include "updates/updates/desktop_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "updates/updates/update_log.hpp"

namespace app::updates {

namespace rt = core::rt;
using vorel::updater::Updater;
using vorel::updater::UpdaterError;

namespace {

// A "desktop" line: to the page, and to the log unless `log` is false.
void say(const vorel::App& app, core::events_ring::EventsRing& events, std::uint32_t run_id, std::string_view text,
         bool log = true) {
  emit_update_line(app, run_id, "stdout", text);
  if (log) log_update_line(events, Component::Desktop, "stdout", text);
}

// Logs the text as a stderr line but sends nothing to the page; the caller gets it through the
// result and decides what to show.
DesktopUpdateResult failed(core::events_ring::EventsRing& events, std::string text) {
  log_update_line(events, Component::Desktop, "stderr", text);
  return DesktopUpdateResult{.failure = std::move(text)};
}

// Swallows the exception of a failed emit, because it is called from the transfer's callbacks and
// a lost progress event must not break the download.
void emit_progress(const vorel::App& app, const std::string& event, const nlohmann::ordered_json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
  }
}

}  // namespace

rt::Task<DesktopUpdateResult> apply_desktop_update(vorel::App app,
                                                   std::shared_ptr<core::events_ring::EventsRing> events,
                                                   std::uint32_t run_id) {
  ObtainUpdater obtain = [](const vorel::App& a) { return Updater::from_app(a); };
  auto run = apply_desktop_update_with(std::move(app), std::move(obtain), std::move(events), run_id);
  co_return co_await std::move(run);
}

rt::Task<DesktopUpdateResult> apply_desktop_update_with(vorel::App app, ObtainUpdater obtain,
                                                        std::shared_ptr<core::events_ring::EventsRing> events,
                                                        std::uint32_t run_id) {
  const std::string progress = progress_event(run_id);

  std::optional<Updater> updater;
  std::optional<std::string> problem;
  try {
    updater.emplace(obtain(app));
  } catch (const std::exception& e) {
    problem = fmt::format("updater unavailable: {}", e.what());
  }
  if (problem) co_return failed(*events, std::move(*problem));

  say(app, *events, run_id, "Checking for updates…");
  std::optional<vorel::updater::Update> update;
  try {
    auto checking = updater->check();
    update = co_await std::move(checking);
  } catch (const std::exception& e) {
    problem = fmt::format("update check failed: {}", e.what());
  }
  if (problem) co_return failed(*events, std::move(*problem));
  if (!update) {
    say(app, *events, run_id, "Desktop is up to date.");
    // Being up to date counts as success: no failure and relaunching false, so the caller ends the
    // run normally.
    co_return DesktopUpdateResult{};
  }

  say(app, *events, run_id, fmt::format("Downloading Lunaric {}…", update->version));
  // Called on the transfer's thread, in the order of the pieces.
  auto on_chunk = [app, progress](std::size_t length, std::optional<std::uint64_t> total) {
    // content_length stays null when the total is unknown. A piece of 8192 bytes out of 1000000
    // gives chunk_length 8192 and content_length 1000000; chunk_length is the size of this piece,
    // not a running sum, so the page has to add them up.
    nlohmann::ordered_json piece = {{"kind", "download_progress"}, {"chunk_length", length}, {"content_length", nullptr}};
    if (total) piece["content_length"] = *total;
    emit_progress(app, progress, piece);
  };
  // Holds its own copies of the handle and event name, so it doesn't rely on the coroutine's
  // locals.
  auto on_end = [app, progress, run_id] {
    nlohmann::ordered_json end = {{"kind", "download_completed"}, {"chunk_length", nullptr}, {"content_length", nullptr}};
    emit_progress(app, progress, end);
    emit_update_line(app, run_id, "stdout", "Download complete — replacing app bundle…");
  };
  try {
    auto installing = updater->download_and_install(*update, on_chunk, on_end);
    co_await std::move(installing);
  } catch (const std::exception& e) {
    problem = fmt::format("download_and_install failed: {}", e.what());
  }
  if (problem) co_return failed(*events, std::move(*problem));

  say(app, *events, run_id, "Install complete. Relaunching…");
  try {
    updater->relaunch();
  } catch (const UpdaterError& e) {
    co_return failed(*events, fmt::format("relaunch failed: {}", e.what()));
  }
  // The one result with relaunching set, reached only after relaunch() has returned without
  // throwing.
  co_return DesktopUpdateResult{.failure = std::nullopt, .relaunching = true};
}

}  // namespace app::updates
