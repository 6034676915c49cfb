/*
 * Runs UpdateWatcher against a fake CLI process and a local HTTP server in place of GitHub. The
 * fixture owns the environment, the CLI's scenario and the release host: a test sets what both
 * will answer, drives a check or refresh to its end with finish, and compares the status as JSON.
 * Where something must happen while a task is in flight, the task is started with co_spawn on the
 * shared runtime and steered through marker files or a reply gate. Receivers are taken before the
 * work starts, because they report only what is published afterwards.
 */
#include "core/updates/updates/update_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/foundation/json/write.hpp"
#include "core/updates/updates/test_support/status_json.hpp"
#include "support/dead_port.hpp"
#include "support/env.hpp"
#include "support/fake_cli_scenario.hpp"
#include "support/http_server.hpp"
#include "support/rt_test.hpp"
#include "support/temp_dir.hpp"
#include "test_support/test_paths.hpp"

namespace core::updates {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Connections;
using test_support::FakeCliScenario;
using test_support::finish;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::ReplyGate;
using test_support::ScopedEnv;
using test_support::SeenRequest;
using test_support::TempDir;


// The "name" field is ballast: bodies elsewhere in these tests carry "tag_name" alone and are
// accepted as well.
HttpReply release(std::string_view tag) {
  return {.body = json::compact(nlohmann::ordered_json{{"tag_name", tag}, {"name", "CLI"}})};
}

// The release host: answers every request with the reply set last.
class ReleaseHost {
 public:
  // The reply stays in force until the next call, so one answer serves any number of requests. The
  // lock is needed because the server's handler reads the reply while the test's thread may be
  // setting it.
  void answer(HttpReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::string url() const { return server_.url(); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }

 private:
  // Hands out a copy, so the mutex is free again before the server starts sending.
  HttpReply reply() {
    std::lock_guard lock(mu_);
    return reply_;
  }
  // The mutex and the reply must be declared before the server: its handler captures this and
  // reads both, so they have to exist before the first request can arrive and are destroyed only
  // after the server.
  std::mutex mu_;
  HttpReply reply_ = release("v0.41.0");
  HttpServer server_{[this](const SeenRequest&) { return reply(); }};
};

class UpdateWatcherTest : public testing::Test {
 protected:
  // A proxy configured on the machine would swallow requests to the local servers; "*" exempts
  // every host. Both spellings are set because either may be the one that is read.
  UpdateWatcherTest() { env_.set("no_proxy", "*").set("NO_PROXY", "*"); }

  // Builds the watcher under test. With default options it talks to host_, so a test that names no
  // server of its own still sends nothing to GitHub.
  std::shared_ptr<UpdateWatcher> watcher(CliInstallKind kind, UpdateWatcherOptions options = {},
                                         fs::path cli = test_support::kFakeLunaric) {
    // Compares the text, so a test that sets its own api_base keeps it.
    if (options.api_base == kGithubApi) options.api_base = host_.url();
    return UpdateWatcher::make(std::move(cli), kind, "1.0.0-rc.7", std::move(options));
  }

  // A CLI written as a shell script: `--version` answers "lunaric 0.41.0",
  // the VM check runs `vm_check`.
  fs::path script_cli(std::string_view vm_check) {
    // `vm_check` goes verbatim into the `vm)` branch, so it must be valid shell, and callers put
    // their paths in single quotes. Any other first argument prints nothing and exits with 0.
    auto path = tmp_.write("bin/lunaric", "#!/bin/sh\ncase \"$1\" in\n--version) echo 'lunaric 0.41.0' ;;\nvm)\n" +
                                              std::string(vm_check) + "\n;;\nesac\n");
    // The script is spawned as a program through its #! line, which needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Waits (bounded) until `file` exists.
  static bool appears(const fs::path& file) {
    // The deadline turns a script that never starts into a failed assertion instead of a test that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The order of these members matters: cli_ is built from env_ and a path under tmp_, so both
  // come before it and outlive it.
  TempDir tmp_;
  ScopedEnv env_;
  FakeCliScenario cli_{env_, tmp_ / "scenario"};
  ReleaseHost host_;
};

// ---- the CLI check ----

TEST_F(UpdateWatcherTest, OffersTheLatestReleaseOnlyWhenItComesAfterTheInstalledVersion) {
  // The tag is expected back exactly as received, while the installed version loses its leading v.
  // The rc.9 against rc.10 row needs identifiers compared as numbers, since by bytes "10" sorts
  // before "9". The two rows with a "+" suffix show that build metadata makes no version newer.
  struct Case {
    std::string installed, tag, expected;
  } cases[] = {
      {"0.40.1", "v0.41.0", R"({"kind":"update_available","installed":"0.40.1","latest":"v0.41.0"})"},
      {"v0.40.1", "0.41.0", R"({"kind":"update_available","installed":"0.40.1","latest":"0.41.0"})"},
      {"0.41.0", "v0.41.0", R"({"kind":"up_to_date","version":"0.41.0"})"},
      {"0.42.0", "v0.41.0", R"({"kind":"up_to_date","version":"0.42.0"})"},
      // A release-candidate user is offered the release, and a later candidate.
      {"0.41.0-rc.1", "v0.41.0", R"({"kind":"update_available","installed":"0.41.0-rc.1","latest":"v0.41.0"})"},
      {"0.41.0-rc.9", "v0.41.0-rc.10",
       R"({"kind":"update_available","installed":"0.41.0-rc.9","latest":"v0.41.0-rc.10"})"},
      // Never an older or an equal version.
      {"0.41.0", "v0.41.0-rc.1", R"({"kind":"up_to_date","version":"0.41.0"})"},
      {"0.41.0-rc.2", "v0.41.0-rc.1", R"({"kind":"up_to_date","version":"0.41.0-rc.2"})"},
      {"0.41.0+build.3", "v0.41.0", R"({"kind":"up_to_date","version":"0.41.0+build.3"})"},
      {"0.41.0", "v0.41.0+build.9", R"({"kind":"up_to_date","version":"0.41.0"})"},
  };
  // One watcher serves all cases of a kind, so the table also fails if a version or a tag were
  // remembered from an earlier check.
  for (auto kind : {CliInstallKind::Direct, CliInstallKind::Homebrew}) {
    auto w = watcher(kind);
    for (const auto& c : cases) {
      cli_.set("version", c.installed);
      host_.answer(release(c.tag));
      EXPECT_EQ(json_of(finish(w->check_cli())), c.expected) << c.installed << " against " << c.tag;
    }
  }
}

TEST_F(UpdateWatcherTest, AsksForTheLatestReleaseAnonymouslyWithTheApplicationsVersion) {
  // The base ends in a slash here, yet the request line below must contain a single one before
  // "repos".
  auto options = UpdateWatcherOptions{.api_base = host_.url() + "/"};
  EXPECT_EQ(json_of(finish(watcher(CliInstallKind::Direct, options)->check_cli())),
            R"({"kind":"update_available","installed":"0.40.0","latest":"v0.41.0"})");
  // Exactly one request also rules out a retry or a second lookup behind the same check.
  auto seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].line, "GET /repos/lunaric-linux/lunaric-cli/releases/latest HTTP/1.1");
  EXPECT_EQ(seen[0].header("User-Agent"), "lunaric-desktop/1.0.0-rc.7");
  EXPECT_FALSE(seen[0].header("Authorization"));
  EXPECT_FALSE(seen[0].header("Cookie"));
}

// A bundled CLI still has its version read, so a broken one is reported; only the release lookup
// is left out.
TEST_F(UpdateWatcherTest, TheBundledCliIsUpToDateWithoutARequest) {
  auto w = watcher(CliInstallKind::Bundled);
  cli_.set("version", "0.39.2");
  EXPECT_EQ(json_of(finish(w->check_cli())), R"({"kind":"up_to_date","version":"0.39.2"})");
  // Makes the fake CLI exit with code 2. The exit code is judged before the output, so the version
  // set above no longer counts.
  cli_.set("version.exit", "2");
  EXPECT_EQ(json_of(finish(w->check_cli())),
            R"j({"kind":"error","message":"could not read CLI version: exit Some(2)"})j");
  // Nor is a release asked for when the installed version is unknown.
  EXPECT_EQ(json_of(finish(watcher(CliInstallKind::Direct)->check_cli())),
            R"j({"kind":"error","message":"could not read CLI version: exit Some(2)"})j");
  // Covers all three checks above, including the Direct one, which ended at the version and never
  // reached the release step.
  EXPECT_TRUE(host_.requests().empty());
}

// Trailing spaces are legal JSON white space, so the record still parses at any size. `total` must
// be at least the record's own 21 bytes, or resize would cut it.
std::string padded_release(std::size_t total) {
  std::string body = R"({"tag_name":"v9.0.0"})";
  body.resize(total, ' ');
  return body;
}

TEST_F(UpdateWatcherTest, AReleaseThatCannotBeHadIsTheCliError) {
  // Each row is a reply and the text it must lead to. The 404 row shows that the reason comes from
  // the code and not from the server's wording, the 502 row that a well-formed release does not
  // rescue a bad status, and the 299 row that the success range includes its upper end. The last
  // two rows sit on either side of the cap: 4194304 bytes pass and 4194305 do not.
  struct Case {
    HttpReply reply;
    std::string message;  // after "could not check latest CLI release: "; empty: the update is offered
  } cases[] = {
      {{.status = 403, .reason = "rate limit exceeded", .body = R"({"message":"API rate limit exceeded"})"},
       "GitHub returned HTTP 403 Forbidden"},
      {{.status = 404, .reason = "Gone Fishing"}, "GitHub returned HTTP 404 Not Found"},
      {{.status = 502, .reason = "Bad Gateway", .body = R"({"tag_name":"v0.41.0"})"},
       "GitHub returned HTTP 502 Bad Gateway"},
      {{.status = 299, .reason = "", .body = R"({"tag_name":"v9.0.0"})"}, ""},
      {{.body = "<html>rate limited</html>"}, "error decoding response body: syntax error while parsing value - invalid literal; last read: '<' at line 1 "
       "column 1"},
      {{.body = R"({"name":"v0.41.0"})"}, "error decoding response body: missing field `tag_name`"},
      {{.body = R"({"tag_name":null})"}, "error decoding response body: invalid type: null, expected a string"},
      {{.body = R"([{"tag_name":"v0.41.0"}])"},
       "error decoding response body: invalid type: sequence, expected struct GithubRelease"},
      // The body is read up to 4 MiB and no further.
      {{.body = padded_release(kReleaseBodyMax)}, ""},
      {{.body = padded_release(kReleaseBodyMax + 1)}, "response body is larger than the limit of 4194304 bytes"},
  };
  auto w = watcher(CliInstallKind::Direct);
  for (const auto& c : cases) {
    host_.answer(c.reply);
    // The installed version is 0.40.0 in the offered case because this test sets none and the fake
    // CLI then answers with that.
    const std::string expected = c.message.empty()
                                     ? R"({"kind":"update_available","installed":"0.40.0","latest":"v9.0.0"})"
                                     : json_of(UpdateStatus::error("could not check latest CLI release: " + c.message));
    EXPECT_EQ(json_of(finish(w->check_cli())), expected) << c.reply.status << " " << c.reply.body.substr(0, 60);
  }
}

// Only the start of the message is compared, up to the port; what the client adds after it is left
// open.
TEST_F(UpdateWatcherTest, AnUnreachableHostIsTheCliErrorWithTheClientsText) {
  test_support::DeadPort dead;
  auto options = UpdateWatcherOptions{.api_base = "http://127.0.0.1:" + std::to_string(dead.port())};
  auto status = finish(watcher(CliInstallKind::Direct, options)->check_cli());
  const auto* failed = std::get_if<UpdateStatus::Failed>(&status.value);
  ASSERT_TRUE(failed) << json_of(status);
  EXPECT_TRUE(failed->message.starts_with("could not check latest CLI release: Failed to connect to 127.0.0.1 port " +
                                          std::to_string(dead.port())))
      << failed->message;
}

TEST_F(UpdateWatcherTest, AReleaseHostThatStallsIsGivenUpAtTheLimit) {
  // The reply would come, but long after the limit (the server's end cuts its delay short).
  host_.answer({.body = R"({"tag_name":"v9.0.0"})", .delay = 25s});
  // With 300 ms against a delay of 25 s the limit must be what ends the request. The message goes
  // on with measured figures that differ from run to run, so only its beginning is checked.
  auto options = UpdateWatcherOptions{.release_time_limit = 300ms};
  auto status = finish(watcher(CliInstallKind::Direct, options)->check_cli());
  const auto* failed = std::get_if<UpdateStatus::Failed>(&status.value);
  ASSERT_TRUE(failed) << json_of(status);
  EXPECT_TRUE(failed->message.starts_with("could not check latest CLI release: Operation timed out after "))
      << failed->message;
}

TEST_F(UpdateWatcherTest, AReleaseHostThatNeverAnswersHoldsNoneOfTheSharedBlockingPool) {
  // Declared before the server, whose handler holds a reference to it.
  ReplyGate gate;
  // Each handler blocks at the gate, so the server has to take connections concurrently; one at a
  // time, a single request would wait and the count below would never be reached.
  HttpServer stalled(
      [&gate](const SeenRequest&) {
        gate.wait();
        return release("v0.41.0");
      },
      Connections::concurrent);
  // More waiting requests than the shared pool has threads.
  const int requests = 2 * static_cast<int>(rt::Runtime::shared().blocking_threads()) + 1;
  // The limit of 120 s is far longer than the waits below, so no fetch gives up while the gate is
  // closed.
  auto w = watcher(CliInstallKind::Direct, {.api_base = stalled.url(), .release_time_limit = 120s});
  std::vector<std::future<TagResult>> fetches;
  for (int i = 0; i < requests; ++i)
    fetches.push_back(asio::co_spawn(rt::executor(), w->fetch_latest_cli_tag(), asio::use_future));
  // The job below proves something only once all the requests are held at the server at the same
  // time.
  ASSERT_TRUE(gate.wait_for_waiters(requests));

  auto job = [] { return 42; };
  auto ran = asio::co_spawn(rt::executor(), rt::spawn_blocking(job), asio::use_future);
  // The outcome is stored rather than asserted at once, so that the gate opens and the fetches can
  // finish whichever way it went.
  const bool ran_meanwhile = ran.wait_for(20s) == std::future_status::ready;
  gate.open();
  EXPECT_TRUE(ran_meanwhile) << "a blocking job waited for the release requests";
  // The held requests were only delayed: each one still delivers its tag.
  for (auto& f : fetches) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto tag = f.get();
    EXPECT_TRUE(tag.ok() && tag.tag() == "v0.41.0") << tag.error();
  }
}

// ---- refreshes ----

TEST_F(UpdateWatcherTest, EveryRefreshSetsTheCheckTimeEvenWhenBothChecksFail) {
  // No file exists at this path, so both checks fail at the spawn and no release is asked for.
  auto w = watcher(CliInstallKind::Homebrew, {}, tmp_ / "missing/lunaric");
  EXPECT_EQ(json_of(w->current()), R"({"cli":{"kind":"unknown"},"vm":{"kind":"unknown"},"desktop":{"kind":"unknown"},)"
                                   R"("cli_install":{"kind":"homebrew"}})");
  // Taken before the first refresh; both publishes below are read from this one receiver in turn.
  auto rx = w->subscribe();

  // The two clock readings bracket the refresh, so the check time must come from this run.
  const auto before = time::now();
  auto first = finish(w->refresh());
  const auto after = time::now();
  EXPECT_EQ(json_of(first.cli),
            R"j({"kind":"error","message":"could not read CLI version: No such file or directory (os error 2)"})j");
  EXPECT_EQ(
      json_of(first.vm),
      R"j({"kind":"error","message":"`lunaric vm update --check` failed to spawn: No such file or directory (os error 2)"})j");
  ASSERT_TRUE(first.last_checked_at);
  EXPECT_GE(*first.last_checked_at, before);
  EXPECT_LE(*first.last_checked_at, after);
  EXPECT_EQ(first.desktop, UpdateStatus::unknown());
  EXPECT_EQ(first.cli_install, CliInstallKind::Homebrew);
  // The returned, the current and the published snapshot must be the same one.
  EXPECT_EQ(w->current(), first);
  EXPECT_EQ(finish(rx.changed()), first);

  auto second = finish(w->refresh());
  ASSERT_TRUE(second.last_checked_at);
  // Strictly later: both checks failed in the same way again, so the time is what tells the two
  // snapshots apart.
  EXPECT_GT(*second.last_checked_at, *first.last_checked_at);
  EXPECT_EQ(finish(rx.changed()), second) << "an unchanged result is published all the same";
}

TEST_F(UpdateWatcherTest, RunsBothChecksAndPublishesThemTogether) {
  // The tag is not set here; the host's initial reply, v0.41.0, supplies the newer release.
  cli_.set("version", "0.40.1").set("vm.check.json", R"({"installed":"2025.01.3"})");
  auto w = watcher(CliInstallKind::Direct);
  auto snapshot = finish(w->refresh());
  EXPECT_EQ(json_of(snapshot.cli), R"({"kind":"update_available","installed":"0.40.1","latest":"v0.41.0"})");
  EXPECT_EQ(json_of(snapshot.vm), R"({"kind":"up_to_date","version":"2025.01.3"})");
  EXPECT_EQ(snapshot.cli_install, CliInstallKind::Direct);
}

// Gathers the next `n` snapshots, or fewer if the channel ends first. The receiver is passed by
// value, so the subscription dates from the caller's subscribe() and not from when this coroutine
// first runs. The channel keeps only the latest value, so callers rely on publishes far enough
// apart for each to be picked up.
rt::Task<std::vector<UpdatesSnapshot>> published(rt::Watch<UpdatesSnapshot>::Receiver rx, int n) {
  std::vector<UpdatesSnapshot> seen;
  while (static_cast<int>(seen.size()) < n) {
    auto next = co_await rx.changed();
    if (!next) break;
    seen.push_back(std::move(*next));
  }
  co_return seen;
}

TEST_F(UpdateWatcherTest, RefreshesStartedTogetherRunOneAfterTheOtherAndEachPublishes) {
  const auto log = tmp_ / "vm-checks.log";
  // Each VM check logs its start and its end with a pause between them. Overlapping checks would
  // log two starts in a row, and the pause also gives the reader above time to collect the first
  // publish before the second.
  auto cli = script_cli("echo start >> '" + log.string() + "'\nsleep 0.3\necho end >> '" + log.string() +
                        "'\necho '{\"installed\":\"2025.01.3\"}'");
  auto w = watcher(CliInstallKind::Bundled, {}, cli);
  auto publishes = asio::co_spawn(rt::executor(), published(w->subscribe(), 2), asio::use_future);

  auto a = asio::co_spawn(rt::executor(), w->refresh(), asio::use_future);
  auto b = asio::co_spawn(rt::executor(), w->refresh(), asio::use_future);
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  auto first = a.get();
  auto second = b.get();
  // Either coroutine may reach the lock first on the runtime's threads, so the results are put in
  // order by check time before they are compared.
  if (*second.last_checked_at < *first.last_checked_at) std::swap(first, second);

  EXPECT_EQ(TempDir::read(log), "start\nend\nstart\nend\n") << "the two VM checks overlapped";
  EXPECT_LT(*first.last_checked_at, *second.last_checked_at);
  ASSERT_EQ(publishes.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(publishes.get(), (std::vector<UpdatesSnapshot>{first, second}));
}

TEST_F(UpdateWatcherTest, ADesktopStatusSetDuringARefreshSurvivesIt) {
  const auto started = tmp_ / "started";
  const auto go = tmp_ / "go";
  // The script reports through `started` that the VM check is under way and then polls for `go`,
  // which keeps the refresh in flight for as long as the test needs.
  auto cli = script_cli("touch '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                        "' ]; do sleep 0.01; done\necho '{\"installed\":\"2025.01.3\"}'");
  auto w = watcher(CliInstallKind::Bundled, {}, cli);

  auto running = asio::co_spawn(rt::executor(), w->refresh(), asio::use_future);
  // From here on the refresh holds its lock and has published nothing.
  ASSERT_TRUE(appears(started));
  w->set_desktop_status(UpdateStatus::update_available("1.0.0-rc.7", "1.0.0"));
  EXPECT_EQ(w->current().desktop, UpdateStatus::update_available("1.0.0-rc.7", "1.0.0"));
  EXPECT_FALSE(w->current().last_checked_at) << "the desktop status waited for nothing";
  // Creating the file releases the script; the temporary stream is closed at the end of this
  // statement.
  std::ofstream(go).put('\n');
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto refreshed = running.get();
  // The refresh began before the desktop status was set, so this fails if it published a snapshot
  // copied at its start.
  EXPECT_EQ(refreshed.desktop, UpdateStatus::update_available("1.0.0-rc.7", "1.0.0"));
  EXPECT_EQ(refreshed.vm, UpdateStatus::up_to_date("2025.01.3"));
  EXPECT_EQ(w->current(), refreshed);

  // And a desktop status leaves the refresh's fields alone.
  w->set_desktop_status(UpdateStatus::up_to_date("1.0.0"));
  auto now = w->current();
  EXPECT_EQ(now.desktop, UpdateStatus::up_to_date("1.0.0"));
  EXPECT_EQ(now.cli, refreshed.cli);
  EXPECT_EQ(now.vm, refreshed.vm);
  EXPECT_EQ(now.last_checked_at, refreshed.last_checked_at);
  EXPECT_EQ(now.cli_install, CliInstallKind::Bundled);
}

TEST_F(UpdateWatcherTest, TheRefreshLoopChecksAtOnceThenEachPeriod) {
  auto cli = script_cli("echo '{}'");
  // Keeps the default period of 24 hours, so a snapshot that arrives within 30 s can only be the
  // loop's immediate refresh.
  auto daily = watcher(CliInstallKind::Bundled, {}, cli);
  auto first = asio::co_spawn(rt::executor(), published(daily->subscribe(), 1), asio::use_future);
  // The loop starts after the subscription; the other way round, its first publish could be
  // missed.
  rt::spawn(UpdateWatcher::run_refresh_loop(daily));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the first refresh is due at once";
  EXPECT_TRUE(first.get().at(0).last_checked_at);

  // At 100 ms, three publishes fit easily into the wait. The first comes from the immediate
  // refresh, the other two need the period to elapse.
  auto often = watcher(CliInstallKind::Bundled, {.refresh_period = 100ms}, cli);
  auto three = asio::co_spawn(rt::executor(), published(often->subscribe(), 3), asio::use_future);
  rt::spawn(UpdateWatcher::run_refresh_loop(often));
  ASSERT_EQ(three.wait_for(30s), std::future_status::ready);
  auto seen = three.get();
  // Rising check times show three separate refreshes rather than one snapshot delivered again.
  EXPECT_LT(*seen[0].last_checked_at, *seen[1].last_checked_at);
  EXPECT_LT(*seen[1].last_checked_at, *seen[2].last_checked_at);
  EXPECT_EQ(seen[2].cli, UpdateStatus::up_to_date("0.41.0"));
}

}  // namespace
}  // namespace core::updates
