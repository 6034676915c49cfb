// Applying an update: the command `apply_update` {component: "cli" | "vm" |
// "desktop"} answers at once with a run id and leaves the work to a run task
// that streams what it does on update-output:{id} (and update-progress:{id}
// for the application's own update), and ends with one update-exit:{id}
// {code: 0 | null, success} followed by a fresh "updates-snapshot".
//
//   commands::CommandList run_commands();   // holds apply_update
//
// The work by component and install kind:
//   cli, homebrew   the two instruction lines (emit_brew_instructions)
//   cli, direct     `lunaric upgrade --no-tui`
//   cli, bundled    the application's own update (the CLI ships with it)
//   desktop         the application's own update (desktop_update.hpp)
//   vm              `lunaric vm update --yes --output json` under the VM
//                   supervisor's lifecycle lock: a running or hibernated VM
//                   shows stopping meanwhile and settles afterwards from
//                   qemu.pid
//
// A page subscribes to a run's events only once it has the id, so each run's
// events are kept for late listeners (the latest kMaxKeptLines lines and
// kMaxKeptProgress progress events, and the exit) until kHistoryHold after
// the exit: a page that listens late still gets all of it, once and in order.
//
// Run ids come from UPDATE_RUN_COUNTER, 1 for the first call of the process;
// a call that fails still uses its id.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "foundation/commands/command.hpp"
#include "core/foundation/base/error.hpp"
#include "core/services/events_ring/events_ring.hpp"
#include "core/foundation/rt/runtime.hpp"
#include "core/updates/updates/status.hpp"
#include "core/updates/updates/update_watcher.hpp"
#include "vorel/app/app.hpp"

namespace app::updates {

// A failure of `apply_update` itself; the text is the page's.
class ApplyUpdateError : public core::Error {
 public:
  using core::Error::Error;
};

// The next run id; wraps to 0 after the largest value.
inline std::atomic<std::uint32_t> UPDATE_RUN_COUNTER{1};

inline constexpr std::size_t kMaxKeptLines = 1000;
inline constexpr std::size_t kMaxKeptProgress = 1000;
inline constexpr core::rt::Duration kHistoryHold = std::chrono::seconds(60);

// How long a run's events stay for late listeners after its exit, from now
// on (tests shorten it), and the current value.
void set_history_hold(core::rt::Duration hold);
core::rt::Duration history_hold();

// Command `apply_update` {component}: the run id. Fails with
// "unknown component: {}" (the argument as given; names are lower case) or,
// for "vm", with the VM supervisor's refusal ("VM transition already in
// progress — retry VM update once it settles", "a previous qemu (pid {}) is
// still alive — aborting VM update").
core::rt::Task<nlohmann::ordered_json> apply_update(commands::Call call);

commands::CommandList run_commands();

// The run itself, as apply_update starts it; not cancellable. Logs
// "apply_update done component={} run_id={}" or "apply_update FAILED
// component={} run_id={}: {}" (also on standard error, and to the page as the
// stderr line "! {}"), then emits the exit and the refreshed snapshot. The
// VM's failure of its own: "update finished but the previous qemu (pid {})
// is still alive".
core::rt::Task<void> run_update(vorel::App app, std::filesystem::path cli_path,
                                std::shared_ptr<core::updates::UpdateWatcher> watcher,
                                std::shared_ptr<core::events_ring::EventsRing> events,
                                core::updates::Component component, core::updates::CliInstallKind install_kind,
                                std::uint32_t run_id);

// The Homebrew instructions on update-output:{run_id}, stream "stdout":
// "Run this in your terminal:" and "  brew upgrade lunaric-linux/tap/lunaric-cli".
void emit_brew_instructions(const vorel::App& app, std::uint32_t run_id);

}  // namespace app::updates
