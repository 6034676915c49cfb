// Signing in to the cloud service and out again, both done by the product
// CLI, and opening a web page in the user's browser.
//
//   services.app.manage(std::make_shared<connect::ConnectAppState>(services.emit));
//   table: connect::login_commands()
//
// `connect_login` starts `lunaric connect auth login --output json` (standard
// input on /dev/null, both output streams piped, the application's own
// environment and working directory, not in a process group of its own) and
// answers null once it runs. Three tasks then relay it as "connect-event":
//   - each standard output line (read through an 8 KiB buffer), trimmed of
//     Unicode white space: nothing when blank, the JSON value when the
//     trimmed text is exactly one, else {"event":"raw","line": the line
//     untrimmed};
//   - each standard error line, blank ones included, as
//     {"event":"stderr","line": the line};
//   - the end, once the process has been reaped and removed from the state,
//     as {"event":"exit","code": the exit code, or -1 for a signal or a
//     failed wait}.
// A line that is not UTF-8 ends its stream's relay. Nothing orders "exit"
// after the last relayed line. A sign-in has no time limit; it lasts until
// the CLI ends or `connect_cancel_login` kills it. The kill goes through a
// pidfd taken at the start, so it can never reach another process that got
// the reaped child's pid.
//
// `connect_logout` runs `lunaric connect auth logout --output json` with
// every standard stream on /dev/null, in its own process group, for at most
// kLogoutLimit (then the group is killed).
//
// `connect_open_url` hands an https address, or an http address of a
// loopback host (a CLI's local callback page), to the desktop's URL opener on
// the blocking pool; every other text is refused.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/bridges/emit.hpp"
#include "foundation/commands/command.hpp"
#include "core/foundation/rt/async_mutex.hpp"
#include "core/foundation/rt/child.hpp"
#include "core/foundation/rt/fd.hpp"
#include "core/foundation/rt/runtime.hpp"

namespace app::connect {

// The running sign-in process.
class LoginProcess {
 public:
  explicit LoginProcess(core::rt::Child child);

  pid_t pid() const { return child_.pid(); }
  core::rt::Child& child() { return child_; }
  // SIGKILL to this process only, through its pidfd; errors are ignored.
  void kill() const;

 private:
  core::rt::Child child_;
  core::rt::UniqueFd pidfd_;  // opened before anything could reap the child
};

// Managed state of sign-in: the lock over the running sign-in process, and
// how events reach the pages.
struct ConnectAppState {
  explicit ConnectAppState(bridges::Emit emit) : emit(std::move(emit)) {}

  bridges::Emit emit;
  // Held only for short steps, never across a wait.
  core::rt::AsyncMutex lock;
  std::shared_ptr<LoginProcess> login;  // guarded by `lock`; null when none runs
  // Tests only: awaited by the exit task after the process has been reaped
  // and before it leaves the state, with the reaped pid.
  std::function<core::rt::Task<void>(pid_t)> exit_hold_for_testing;
};

// Command `connect_login`. Fails with "A login is already in progress",
// "spawn `lunaric connect auth login`: {os error}", "missing stdout" or
// "missing stderr"; the state stays as it was.
core::rt::Task<nlohmann::ordered_json> connect_login(commands::Call call);

// Command `connect_cancel_login`: kills the running sign-in, if any (its exit
// task then reports "exit" with -1 and empties the state). Answers null.
core::rt::Task<nlohmann::ordered_json> connect_cancel_login(commands::Call call);

// Command `connect_logout`: null when the CLI exits with 0. Fails with
// "spawn `lunaric connect auth logout`: {os error}", "lunaric connect auth
// logout exited {Some(N)|None}" or "lunaric connect auth logout timed out
// after {seconds} s".
core::rt::Task<nlohmann::ordered_json> connect_logout(commands::Call call);
// The same run with its time limit given.
core::rt::Task<void> logout(core::rt::Duration limit);

// Command `connect_open_url` {url}. Fails with "open url `{url}`: only https
// addresses are opened", "open url `{url}`: {the opener's text}" or "open url
// thread panic: {what}".
core::rt::Task<nlohmann::ordered_json> connect_open_url(commands::Call call);

// Whether `url` may be handed to the browser: "https://" and a host, or
// "http://" and a loopback host (localhost, 127.0.0.0/8 in dotted decimal,
// [::1]); the scheme in any case. Text with white space, control
// characters or backslashes is refused whole, so that nothing the browser
// would read differently (a stripped tab, "\" as a path separator) passes.
bool is_openable_url(std::string_view url);

commands::CommandList login_commands();

}  // namespace app::connect
