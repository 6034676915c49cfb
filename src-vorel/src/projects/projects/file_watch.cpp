/*
 * Connects page commands to one shared OpenFileWatch and sends its reports back as events.
 * install_file_watch must run before either command, since both take the watch from managed state.
 * Changes travel the other way, from the dispatch task through the callback to `emit`.
 */
#include "projects/projects/file_watch.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/foundation/base/log.hpp"
#include "core/foundation/base/text.hpp"
#include "core/projects/projects/open_file_watch.hpp"
#include "foundation/services/services.hpp"

namespace app::projects {

using nlohmann::ordered_json;

core::rt::Task<ordered_json> start_watching_file(commands::Call call) {
  auto state = call.state<FileWatchAppState>("state");
  auto path = call.args.required<std::string>("path");
  state->watch->start_watching(path);
  co_return ordered_json(nullptr);
}

core::rt::Task<ordered_json> stop_watching_file(commands::Call call) {
  auto state = call.state<FileWatchAppState>("state");
  auto path = call.args.required<std::string>("path");
  state->watch->stop_watching(path);
  co_return ordered_json(nullptr);
}

std::shared_ptr<core::projects::OpenFileWatch> start_file_watch(bridges::Emit emit) {
  auto watch = core::projects::OpenFileWatch::create([emit = std::move(emit)](const std::string& path) {
    // JSON text must be UTF-8 and a file name need not be, so the path is converted first.
    bridges::emit_quietly(emit, "file-changed", ordered_json{{"path", core::text::utf8_lossy(path)}});
  });
  if (auto failure = watch->init_error()) {
    core::log("file-watch", "notify init failed: {}", *failure);
    // The watch is still returned, so the commands find their state; only the dispatch task is
    // left out.
    return watch;
  }
  core::rt::spawn(core::projects::OpenFileWatch::dispatch(watch));
  return watch;
}

void install_file_watch(Services& s) {
  auto watch = start_file_watch(s.emit);
  s.app.manage(std::make_shared<FileWatchAppState>(FileWatchAppState{watch}));
  s.at_exit("open-file watch", [watch] { watch->close(); });
}

}  // namespace app::projects
