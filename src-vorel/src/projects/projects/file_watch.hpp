// The pages' side of the open-file watch: the commands that add and remove
// the file open in the editor, and "file-changed" {path} when it changes on
// disk (75 ms after the first event of a burst).
//
//   install_file_watch(services);   // the watch, its dispatch task, managed state, exit step
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace core::projects {
class OpenFileWatch;
}
namespace app {
class Services;
}

namespace app::projects {

// Managed state: the process's one open-file watch.
struct FileWatchAppState {
  std::shared_ptr<core::projects::OpenFileWatch> watch;
};

// Command `start_watching_file` {path}: null. Fails with "watch target has
// no parent: {}", "file watcher not initialized" or "watch {}: {}".
core::rt::Task<nlohmann::ordered_json> start_watching_file(commands::Call call);

// Command `stop_watching_file` {path}: always null.
core::rt::Task<nlohmann::ordered_json> stop_watching_file(commands::Call call);

// The watch, reporting each change as "file-changed" {path} through `emit`,
// with its dispatch task started. When inotify is unavailable the line
// "[file-watch] notify init failed: {}" goes to standard error and the
// watch runs without a watcher.
std::shared_ptr<core::projects::OpenFileWatch> start_file_watch(bridges::Emit emit);

// Starts the watch, registers FileWatchAppState and closes the watch at exit.
void install_file_watch(Services& services);

}  // namespace app::projects
