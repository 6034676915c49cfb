#include "updates/updates/apply_update.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/commands/dispatcher.hpp"
#include "core/updates/updates/update_watcher.hpp"
#include "support/app_harness.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"
#include "updates/updates/app_state.hpp"
#include "updates/updates/cli_command.hpp"
#include "updates/updates/test_support/run_page.hpp"
#include "vorel/plugins/updater/test_support/release_fixture.hpp"
#include "vorel/plugins/updater/updater.hpp"

namespace app::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::updates::CliInstallKind;
using nlohmann::json;
using page_test::Page;
using page_test::update_log;

// One process of the application with the updates area: a home of its own,
// the stand-in CLI (or a script) as the CLI chosen at launch, the event log
// and a watcher whose release requests are refused at once.
class ApplyUpdate : public ::testing::Test {
 protected:
  ApplyUpdate() {
    // HOME and the XDG directories all lie in the temporary home, so the settings and caches of
    // whoever runs the tests do not change the results.
    env_.set("HOME", home_.path().string())
        .set("XDG_CONFIG_HOME", (home_ / ".config").string())
        .set("XDG_CACHE_HOME", (home_ / ".cache").string());
    // The expected event names and log entries contain the run id, so a count left over from an
    // earlier test would break them.
    UPDATE_RUN_COUNTER = 1;  // as at the start of a process
    set_cli_command_limits({});
    set_history_hold(kHistoryHold);
  }
  // A test that shortened a limit or the hold must not pass it on to later tests of the same
  // process, which may use another fixture.
  ~ApplyUpdate() override {
    set_cli_command_limits({});
    set_history_hold(kHistoryHold);
  }

  // Registers the updates state for `cli` installed as `kind`.
  void manage(fs::path cli, CliInstallKind kind) {
    core::updates::UpdateWatcherOptions o;
    o.api_base = fmt::format("http://127.0.0.1:{}", dead_.port());
    o.vm_check_limit = 20s;
    auto state = std::make_shared<UpdatesAppState>();
    state->cli_path = cli;
    state->watcher = core::updates::UpdateWatcher::make(cli, kind, "1.0.0-rc.7", o);
    // The state takes the ring and the application as they are at this moment. A test that
    // replaces ring_ or app_ has to do so before calling manage(), or it would read a log that the
    // run does not write to.
    state->events = ring_;
    state->install_kind = kind;
    app_.manage(state);
  }

  // A CLI that is the shell script `body`; the watcher's own questions get
  // short answers.
  fs::path script(const std::string& body) {
    // The case statement answers `--version` and `vm` and exits before the body is reached, so the
    // body runs for `upgrade --no-tui` but not for the watcher's questions, and its output appears
    // once.
    auto file = home_.write("bin/lunaric-script", "#!/bin/sh\n"
                                                  "case \"$1\" in --version) echo lunaric 0.40.0; exit 0;; vm) exit 1;; esac\n" +
                                                      body + "\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }

  // apply_update as the page calls it: the run id, or the failure text.
  std::variant<std::uint32_t, std::string> apply(const std::string& component) {
    ::test_support::TestCall call("apply_update", {{"component", component}}, app_);
    EXPECT_TRUE(commands::invoke_handler(call.invocation, commands::CommandTable{run_commands()}));
    // The answer holds only the run id and does not wait for the work, so these 30 s bound the
    // start of a run and not its length.
    auto reply = call.answer(30s);
    // A failure's body is taken as plain text, while a success's body is JSON: the body 2 parses
    // to the number 2.
    if (!reply.ok) return reply.body;
    return json::parse(reply.body).get<std::uint32_t>();
  }
  std::uint32_t start(const std::string& component) {
    auto r = apply(component);
    // After a refusal the std::get below throws std::bad_variant_access, which ends the test; the
    // failure added here is what shows the refusal's text.
    if (auto* text = std::get_if<std::string>(&r)) ADD_FAILURE() << component << ": " << *text;
    return std::get<std::uint32_t>(r);
  }

  // A page that listens to the snapshots from the start: a run's snapshot
  // follows its exit at once and is not kept for a page that listens later.
  Page snapshot_page() {
    Page page(app_);
    page.listen("updates-snapshot");
    return page;
  }

  // Follows run `id` from its start to its snapshot (`page` is a
  // snapshot_page made before the run started); the exit's payload.
  json finish_run(Page& page, std::uint32_t id) {
    // The event names contain the id, so following can begin only after the run has started.
    // Whatever was sent in between comes from the kept history.
    page.follow_run(id);
    auto exit = page.wait_for(fmt::format("update-exit:{}", id));
    EXPECT_TRUE(exit) << "run " << id << " never ended";
    // Waiting for the snapshot too means the run has finished its last step before the test looks
    // at the log or goes on to another case.
    EXPECT_TRUE(page.wait_for("updates-snapshot")) << "no snapshot after run " << id;
    // A run that never ended yields a JSON null, which equals neither expected payload, so the
    // caller's comparison fails as well instead of crashing.
    return exit.value_or(json());
  }

  ::test_support::TempDir home_;
  ::test_support::ScopedEnv env_;
  ::test_support::DeadPort dead_;
  std::shared_ptr<core::events_ring::EventsRing> ring_ = core::events_ring::EventsRing::create();
  vorel::App app_ = ::test_support::test_app();
};

// The stand-in CLI, for runs that do not start it.
fs::path test_support_cli() { return ::test_support::kFakeLunaric; }

const json kSucceeded = {{"code", 0}, {"success", true}};
// The null code is compared as part of the payload, so a missing key or the CLI's own exit code
// would both fail the comparison.
const json kFailed = {{"code", nullptr}, {"success", false}};
using Lines = std::vector<std::pair<std::string, std::string>>;

// Uses one refused call and one Homebrew run to check three rules together: a refusal consumes an
// id, a run can be followed after it is over, and its history is not repeated.
TEST_F(ApplyUpdate, RunIdsCountFromOneAndAHomebrewRunReachesAPageThatListensLate) {
  manage(test_support_cli(), CliInstallKind::Homebrew);
  EXPECT_EQ(apply("CLI"), (std::variant<std::uint32_t, std::string>("unknown component: CLI")));
  Page page = snapshot_page();
  const auto id = start("cli");
  EXPECT_EQ(id, 2u) << "the failed call used up id 1";

  // The page listens to the run only once the whole run is over.
  ASSERT_TRUE(page.wait_for("updates-snapshot"));
  // The snapshot has already arrived, so the exit is past and everything the page gets from here
  // on comes from the history.
  page.follow_run(id);
  page.pump();
  auto seen = page.seen();
  std::vector<std::string> names;
  for (const auto& [n, p] : seen) names.push_back(n);
  // The snapshot stands first although it was sent last: the page heard it live, and the two
  // output lines and the exit reached it only after follow_run().
  EXPECT_EQ(names, (std::vector<std::string>{"updates-snapshot", "update-output:2", "update-output:2", "update-exit:2"}));
  EXPECT_EQ(page.lines(id), (Lines{{"stdout", "Run this in your terminal:"},
                                   {"stdout", "  brew upgrade lunaric-linux/tap/lunaric-cli"}}));
  EXPECT_EQ(seen.back().second, kSucceeded);
  // The whole log is compared, which also shows that the refused call and the two instruction
  // lines leave no entry.
  EXPECT_EQ(update_log(*ring_), (std::vector<std::string>{"info apply_update start component=Cli run_id=2",
                                                          "info apply_update done component=Cli run_id=2"}));
  page.pump();
  EXPECT_EQ(page.seen().size(), seen.size()) << "the history is handed over once";
}

TEST_F(ApplyUpdate, ARunsEventsAreDroppedTheHoldAfterItsExit) {
  manage(test_support_cli(), CliInstallKind::Homebrew);
  // The hold has to be shortened before the run exits, since it is counted from the exit.
  set_history_hold(200ms);
  Page page = snapshot_page();
  const auto id = start("cli");
  ASSERT_TRUE(page.wait_for("updates-snapshot"));
  // The snapshot follows the exit, so at least 600 ms have passed since the exit when the page
  // begins to follow, three times the 200 ms hold. The events must be gone by then and only the
  // snapshot remains.
  std::this_thread::sleep_for(600ms);
  page.follow_run(id);
  page.pump();
  EXPECT_EQ(page.names(), std::vector<std::string>{"updates-snapshot"});
}

TEST_F(ApplyUpdate, ADirectCliRunsTheUpgradeAndAFailureNeverCarriesTheCliCode) {
  ::test_support::FakeCliScenario cli(env_, home_ / "fake-cli.scenario");
  cli.set("upgrade.stdout", "Downloading lunaric 0.41.0\\n\\nInstalled\\n").set("upgrade.exit", "3");
  manage(::test_support::kFakeLunaric, CliInstallKind::Direct);
  Page page = snapshot_page();
  const auto id = start("cli");
  // The exit status 3 shows only in the text `! exit Some(3)`; the payload's code stays null.
  EXPECT_EQ(finish_run(page, id), kFailed);
  // The empty line reaches the page, since it is part of the output's layout, but log_update_line
  // leaves it out of the log.
  EXPECT_EQ(page.lines(id), (Lines{{"stdout", "Downloading lunaric 0.41.0"},
                                   {"stdout", ""},
                                   {"stdout", "Installed"},
                                   {"stderr", "! exit Some(3)"}}));
  const auto log = update_log(*ring_);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "info apply_update start component=Cli run_id=1",
                     fmt::format("info spawn {} upgrade --no-tui (run_id=1, component=Cli)", ::test_support::kFakeLunaric),
                     "info [cli][stdout] Downloading lunaric 0.41.0",
                     "info [cli][stdout] Installed",
                     "error apply_update FAILED component=Cli run_id=1: exit Some(3)"}))
      << "the empty line is not logged";
}

// The path does not exist, so spawning throws and no process or pipe reader comes into being. The
// run must still end with an exit and a snapshot.
TEST_F(ApplyUpdate, ACliThatCannotStartFailsTheRunWithTheSystemsText) {
  manage(home_ / "no-such-cli", CliInstallKind::Direct);
  Page page = snapshot_page();
  const auto id = start("cli");
  EXPECT_EQ(finish_run(page, id), kFailed);
  const std::string text = "spawn failed: No such file or directory (os error 2)";
  // The text appears twice: spawn_cli_command sends it as it is when the spawn fails, and the run
  // sends it again with "! " in front when it reports its failure.
  EXPECT_EQ(page.lines(id), (Lines{{"stderr", text}, {"stderr", "! " + text}}));
  auto log = update_log(*ring_);
  // The four entries are the start, the spawn announcement, the spawn error and the failed run.
  // The announcement is written before the attempt, so it is there even though nothing was
  // started.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "error " + text);
  EXPECT_EQ(log[3], "error apply_update FAILED component=Cli run_id=1: " + text);
}

TEST_F(ApplyUpdate, OutputOfAnyShapeIsReadToTheEndAndTheRunEnds) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Lines&)> check;
  } cases[] = {
      {"invalid UTF-8 flood",
       // 4 MiB of lines of 0xff bytes: far more than a pipe holds, so a
       // reader that stopped would leave the script blocked for ever.
       "line=$(head -c 1023 /dev/zero | tr '\\0' '\\377'); yes \"$line\" | head -n 4096; "
       "printf 'caf\\303\\251 \\377 ok\\n'; echo done >&2",
       [](const Lines& lines) {
         // The two pipes interleave as they like; each keeps its own order.
         Lines out, err;
         // The lines are split by stream because only the order within one pipe is fixed; "done"
         // may arrive anywhere among the others.
         for (const auto& l : lines) (l.first == "stdout" ? out : err).push_back(l);
         // The flood is 4096 lines of 1023 bytes plus a line feed, which is 4 MiB, and the printf
         // adds one more line: 4097.
         ASSERT_EQ(out.size(), 4097u);
         // Each invalid byte becomes a replacement character of its own, three bytes in UTF-8, so
         // the first six bytes hold two of them.
         EXPECT_EQ(out[0].second.substr(0, 6), "\xEF\xBF\xBD\xEF\xBF\xBD");
         // The octal bytes 303 251 are a valid é and pass unchanged; only the lone 377 is
         // replaced.
         EXPECT_EQ(out[4096].second, "café \xEF\xBF\xBD ok");
         EXPECT_EQ(err, (Lines{{"stderr", "done"}}));
       }},
      {"a 1 MiB line",
       "head -c 1048576 /dev/zero | tr '\\0' 'x'; echo; echo after",
       [](const Lines& lines) {
         // A line longer than kMaxLineBytes is delivered in pieces. The 1048576 bytes make exactly
         // 16 full pieces, and "after" is the 17th line: the line feed right after the last full
         // piece must not produce an extra empty line.
         ASSERT_EQ(lines.size(), 17u);
         for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(lines[i].second, std::string(kMaxLineBytes, 'x')) << i;
         EXPECT_EQ(lines[16].second, "after");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UPDATE_RUN_COUNTER = 1;
    // Both cases run as id 1, so the second gets an application of its own instead of sharing one
    // with the first case's events.
    app_ = ::test_support::test_app();
    manage(script(c.body), CliInstallKind::Direct);
    Page page = snapshot_page();
    const auto id = start("cli");
    EXPECT_EQ(finish_run(page, id), kSucceeded);
    auto lines = page.lines(id);
    c.check(lines);
  }
}

// The subshell in the background inherits both pipes, so neither reaches its end when the script
// exits. The run has to give up on them after the grace time and still count as successful,
// because the script itself exited with 0.
TEST_F(ApplyUpdate, APipeHeldByABackgroundChildEndsTheRunTwoSecondsAfterTheExit) {
  const auto pid_file = home_ / "bg.pid";
  manage(script(fmt::format("echo before; (sleep 6; echo late) & echo $! > '{}'; exit 0", pid_file.string())),
         CliInstallKind::Direct);
  Page page = snapshot_page();
  const auto began = std::chrono::steady_clock::now();
  const auto id = start("cli");
  page.follow_run(id);
  ASSERT_TRUE(page.wait_for("update-exit:1"));
  const auto took = std::chrono::steady_clock::now() - began;
  // The two pipes are waited for one after the other, so the run takes about 2 s + 2 s = 4 s. The
  // bound of 5.5 s leaves some slack and is still below the 6 s the child sleeps, so waiting for
  // the child would fail here.
  EXPECT_LT(took, 5500ms) << "the run waits 2 s per pipe, not for the background child";
  EXPECT_EQ(finish_run(page, id), kSucceeded);
  EXPECT_EQ(page.lines(id), (Lines{{"stdout", "before"}}));
  auto log = update_log(*ring_);
  const std::string warn =
      "warn output reader still open 2s after exit (run_id=1, component=Cli); a child may hold the cli's "
      "stdout/stderr, trailing lines dropped";
  EXPECT_EQ(std::count(log.begin(), log.end(), warn), 2) << "one per pipe";
  std::ifstream in(pid_file);
  pid_t bg = 0;
  // The child is not needed any longer. The check for a pid above 1 matters because kill() with 0
  // would signal the test's own process group, and 1 is the init process.
  if (in >> bg && bg > 1) ::kill(bg, SIGKILL);
}

TEST_F(ApplyUpdate, ACliThatOutrunsItsLimitIsStoppedAndFailsTheRun) {
  // Only the run limit differs in effect here: 1 s against a script that would sleep for 30 s. The
  // limits are read when the command starts, so they are set before start().
  set_cli_command_limits({.reader_grace = 2s, .run_limit = 1s});
  // With exec the sleep replaces the shell, so the process being waited for is the one that
  // outlasts the limit.
  const auto cli = script("echo working; exec sleep 30");
  manage(cli, CliInstallKind::Direct);
  Page page = snapshot_page();
  const auto id = start("cli");
  EXPECT_EQ(finish_run(page, id), kFailed);
  // What was printed before the limit is kept; the limit's text takes the place of an exit status.
  EXPECT_EQ(page.lines(id), (Lines{{"stdout", "working"},
                                   {"stderr", fmt::format("! {} did not finish within 1s; it was stopped", cli.string())}}));
}

// A stdout line is raised above info only if the whole line is a JSON object whose "event" is
// "warn", "warning" or "error". The word in plain text, in "message", in an array or in an object
// followed by other text stays info. A non-empty stderr line is an error even when it reads like
// progress.
TEST(UpdateLineLog, LevelsFollowTheStreamAndTheCliEvent) {
  struct Case {
    const char* stream;
    const char* line;
    const char* entry;  // nullptr: nothing logged
  } cases[] = {
      {"stdout", R"({"event":"warning","message":"low disk"})", R"(warn [vm][stdout] {"event":"warning","message":"low disk"})"},
      {"stdout", R"({"event":"warn"})", R"(warn [vm][stdout] {"event":"warn"})"},
      {"stdout", R"({"event":"error","message":"x"})", R"(error [vm][stdout] {"event":"error","message":"x"})"},
      {"stdout", "warning: the disk is nearly full", "info [vm][stdout] warning: the disk is nearly full"},
      {"stdout", R"({"event":"step","message":"warning"})", R"(info [vm][stdout] {"event":"step","message":"warning"})"},
      {"stdout", R"(["warning"])", R"(info [vm][stdout] ["warning"])"},
      {"stdout", R"({"event":"warning"} trailing)", R"(info [vm][stdout] {"event":"warning"} trailing)"},
      {"stderr", "plain progress", "error [vm][stderr] plain progress"},
      {"stdout", "", nullptr},
      {"stderr", "", nullptr},
  };
  for (const auto& c : cases) {
    // A new ring for each case, since the whole log is compared with a single entry.
    core::events_ring::EventsRing ring;
    log_update_line(ring, Component::Vm, c.stream, c.line);
    auto log = update_log(ring);
    if (!c.entry) {
      EXPECT_TRUE(log.empty()) << c.stream << " " << c.line;
    } else {
      EXPECT_EQ(log, std::vector<std::string>{c.entry});
    }
  }
}

// ---- the application's own update ----------------------------------------------

TEST_F(ApplyUpdate, TheDesktopRunAndABundledCliRunUpdateTheApplication) {
  vorel::updater::test_fixture::Keys keys;
  // The host must exist before the table, because the expected texts contain its manifest URL.
  vorel::updater::test_fixture::ReleaseHost host;
  struct Case {
    const char* name;
    const char* component;
    std::optional<page_test::json> manifest;  // nullopt: the host answers 500
    bool configured;
    Lines lines;
    json exit;
    std::vector<std::string> log;
  } cases[] = {
      {"no newer version", "desktop", page_test::json::parse(host.manifest("0.9.0", vorel::updater::current_target(), "c2ln")), true,
       {{"stdout", "Checking for updates…"}, {"stdout", "Desktop is up to date."}}, kSucceeded,
       {"info apply_update start component=Desktop run_id=1", "info [desktop][stdout] Checking for updates…",
        "info [desktop][stdout] Desktop is up to date.", "info apply_update done component=Desktop run_id=1"}},
      {"the bundled CLI, no newer version", "cli", page_test::json::parse(host.manifest("0.9.0", vorel::updater::current_target(), "c2ln")), true,
       {{"stdout", "Checking for updates…"}, {"stdout", "Desktop is up to date."}}, kSucceeded,
       {"info apply_update start component=Cli run_id=1", "info [desktop][stdout] Checking for updates…",
        "info [desktop][stdout] Desktop is up to date.", "info apply_update done component=Cli run_id=1"}},
      {"a failing check", "desktop", std::nullopt, true,
       {{"stdout", "Checking for updates…"},
        {"stderr", "! update check failed: the update server answered 500 Internal Server Error for " + host.manifest_url()}},
       kFailed,
       {"info apply_update start component=Desktop run_id=1", "info [desktop][stdout] Checking for updates…",
        "error [desktop][stderr] update check failed: the update server answered 500 Internal Server Error for " +
            host.manifest_url(),
        "error apply_update FAILED component=Desktop run_id=1: update check failed: the update server answered 500 "
        "Internal Server Error for " + host.manifest_url()}},
      {"no updater", "desktop", std::nullopt, false,
       {{"stderr", "! updater unavailable: the updater plugin is not configured"}}, kFailed,
       {"info apply_update start component=Desktop run_id=1",
        "error [desktop][stderr] updater unavailable: the updater plugin is not configured",
        "error apply_update FAILED component=Desktop run_id=1: updater unavailable: the updater plugin is not configured"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id, the application and the ring are all renewed, since each case expects run 1 and a
    // log with nothing from the case before. The order matters: manage() hands the new ring to the
    // new application.
    UPDATE_RUN_COUNTER = 1;
    if (c.manifest)
      host.set_manifest(c.manifest->dump());
    else
      host.set_manifest_reply({.status = 500, .reason = "Internal Server Error"});
    // Without a manifest URL the application has no configured updater, which is a different
    // failure from a server that answers 500: the run stops before it prints that it is checking.
    app_ = page_test::app_with_updater(c.configured ? std::optional(host.manifest_url()) : std::nullopt, keys.pubkey());
    ring_ = core::events_ring::EventsRing::create();
    // The bundled kind makes a "cli" run take the same path as a "desktop" run. The log keeps the
    // component asked for in its start and done entries, while the lines between are marked
    // [desktop].
    manage(test_support_cli(), CliInstallKind::Bundled);
    Page page = snapshot_page();
    const auto id = start(c.component);
    EXPECT_EQ(finish_run(page, id), c.exit);
    EXPECT_EQ(page.lines(id), c.lines);
    EXPECT_EQ(update_log(*ring_), c.log);
  }
}

}  // namespace
}  // namespace app::updates
